// One table: input text, read as the synthetic record in text, stream and
// tree mode, against the record written back or the exact message.

#include "platform/json/tests/fixture.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string input;
    std::string text;    // "ok {...}" (null members left out) or the display text
    std::string stream;  // empty: as text
    std::string tree;    // empty: as text without its position
};

// The record written back without its null members, to keep the table short.
std::string dump(const json::Value& v) {
    json::Object o;
    for (const auto& [k, e] : v.as_object())
        if (!e.is_null()) o.set(k, e);
    return json::write(json::Value(std::move(o)));
}

bool is_syntax(const std::string& message) {
    static const char* const kSyntax[] = {
        "EOF while parsing", "expected `", "expected ident", "expected value", "key must be a string",
        "trailing comma", "trailing characters", "invalid number", "number out of range",
        "invalid escape", "lone leading surrogate", "unexpected end of hex escape", "control character",
        "invalid unicode code point", "recursion limit exceeded"};
    for (const char* p : kSyntax)
        if (message.rfind(p, 0) == 0) return true;
    return false;
}

std::string strip_position(const std::string& s) {
    const auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

template <class F> std::string outcome(F&& read) {
    try {
        return "ok " + dump(json::to_value(json::kind<fixture::Rec>(), read()));
    } catch (const json::Error& e) {
        return e.what();
    }
}

std::string nest(int depth, char open, char close, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), close);
}

const std::string kOk = R"(ok {"u":1,"i":-1,"kind":"b"})";

std::vector<Case> cases() {
    return {
        // ---- empty and blank input, byte-order mark, trailing text
        {"", "EOF while parsing a value at line 1 column 0", "", ""},
        {"  \n \n", "EOF while parsing a value at line 3 column 0", "", ""},
        {"  \n  ", "EOF while parsing a value at line 2 column 2", "", ""},
        {"\xEF\xBB\xBF{\"u\":1}", "expected value at line 1 column 1", "", ""},
        {"{\"u\":1}  \n\n", kOk, "", ""},
        {"{\"u\":1} x", "trailing characters at line 1 column 9", "", ""},
        {"{\"u\":1}{\"u\":1}", "trailing characters at line 1 column 8", "", ""},
        {"{\"u\":1}}", "trailing characters at line 1 column 8", "", ""},
        {"{\"u\":1}\n x", "trailing characters at line 2 column 2", "", ""},
        {"null", "invalid type: null, expected struct Rec at line 1 column 4", "", ""},
        {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1",
         "invalid type: integer `5`, expected struct Rec at line 1 column 1", ""},
        {" \"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 4", "", ""},

        // ---- object syntax
        {"{", "EOF while parsing an object at line 1 column 1", "", ""},
        {"{\"u\"", "EOF while parsing an object at line 1 column 4", "", ""},
        {"{\"u\":", "EOF while parsing a value at line 1 column 5", "", ""},
        {"{\"u\":1", "EOF while parsing an object at line 1 column 6", "", ""},
        {"{\"u\":1,", "EOF while parsing a value at line 1 column 7", "", ""},
        {"{\"u", "EOF while parsing a string at line 1 column 3", "", ""},
        {"{\"u\" 1}", "expected `:` at line 1 column 6", "", ""},
        {"{\"u\":1 \"x\":2}", "expected `,` or `}` at line 1 column 8", "", ""},
        {"{1:2}", "key must be a string at line 1 column 2", "", ""},
        {"{,}", "key must be a string at line 1 column 2", "", ""},
        {"{\"u\":1,,}", "key must be a string at line 1 column 8", "", ""},
        {"{\"u\":1,}", "trailing comma at line 1 column 8", "", ""},
        {"{\"u\":1,\n}", "trailing comma at line 2 column 1", "", ""},

        // ---- arrays inside fields
        {"{\"list\":[", "EOF while parsing a list at line 1 column 9", "", ""},
        {"{\"list\":[1", "EOF while parsing a list at line 1 column 10", "", ""},
        {"{\"list\":[1,", "EOF while parsing a value at line 1 column 11", "", ""},
        {"{\"list\":[1 2]}", "expected `,` or `]` at line 1 column 12", "", ""},
        {"{\"list\":[1,]}", "trailing comma at line 1 column 12", "", ""},
        {"{\"list\":[,1]}", "expected value at line 1 column 10", "", ""},

        // ---- literals and values that cannot begin
        {"{\"u\":+1}", "expected value at line 1 column 6", "", ""},
        {"{\"f\":.5}", "expected value at line 1 column 6", "", ""},
        {"{\"text\":'a'}", "expected value at line 1 column 9", "", ""},
        {"{\"flag\":tru}", "expected ident at line 1 column 12", "", ""},
        {"{\"flag\":nul}", "expected ident at line 1 column 12", "", ""},
        {"{\"flag\":nu", "EOF while parsing a value at line 1 column 10", "", ""},
        {"{\"u\":1,\"x\":nulx}", "expected ident at line 1 column 15", "", ""},
        {"{\"u\":1,\"x\":+1}", "expected value at line 1 column 12", "", ""},

        // ---- numbers
        {"{\"u\":01}", "invalid number at line 1 column 7", "", ""},
        {"{\"u\":-}", "invalid number at line 1 column 7", "", ""},
        {"{\"f\":1.}", "invalid number at line 1 column 8", "", ""},
        {"{\"f\":1.e5}", "invalid number at line 1 column 8", "", ""},
        {"{\"f\":1e}", "invalid number at line 1 column 8", "", ""},
        {"{\"f\":1e+}", "invalid number at line 1 column 9", "", ""},
        {"{\"f\":-", "EOF while parsing a value at line 1 column 6", "", ""},
        {"{\"f\":1.", "EOF while parsing a value at line 1 column 7", "", ""},
        {"{\"u\":1,\"x\":-}", "invalid number at line 1 column 13", "", ""},
        {"{\"u\":1,\"x\":01}", "invalid number at line 1 column 13", "", ""},
        {"{\"u\":1,\"x\":1.}", "invalid number at line 1 column 14", "", ""},
        {"{\"f\":1e400}", "number out of range at line 1 column 10", "number out of range at line 1 column 11", ""},
        {"{\"f\":-1e400}", "number out of range at line 1 column 11", "number out of range at line 1 column 12", ""},
        {"{\"f\":1e99999999999999999999}", "number out of range at line 1 column 27",
         "number out of range at line 1 column 28", ""},
        {"{\"u\":1,\"f\":1e-400}", R"(ok {"u":1,"i":-1,"f":0.0,"kind":"b"})", "", ""},
        {"{\"u\":1,\"f\":1}", R"(ok {"u":1,"i":-1,"f":1.0,"kind":"b"})", "", ""},
        {"{\"u\":1,\"f\":-0}", R"(ok {"u":1,"i":-1,"f":-0.0,"kind":"b"})", "", ""},
        {"{\"u\":1,\"f\":2.5e-3}", R"(ok {"u":1,"i":-1,"f":0.0025,"kind":"b"})", "", ""},
        {"{\"u\":1,\"f\":1" + std::string(400, '0') + "}",
         "number out of range at line 1 column 412", "number out of range at line 1 column 413", ""},
        // A skipped number's magnitude is not examined; a tree parse converts it.
        {"{\"u\":1,\"x\":1e999999}", kOk, "", "number out of range at line 1 column 19"},
        {"{\"u\":1,\"x\":-0.5e-999999}", kOk, "", ""},

        // ---- strings and escapes
        {"{\"text\":\"ab", "EOF while parsing a string at line 1 column 11", "", ""},
        {"{\"text\":\"a\\", "EOF while parsing a string at line 1 column 11", "", ""},
        {"{\"text\":\"\\x\"}", "invalid escape at line 1 column 11", "", ""},
        {"{\"text\":\"\\u12G4\"}", "invalid escape at line 1 column 15", "", ""},
        {"{\"text\":\"\\u12", "EOF while parsing a string at line 1 column 13", "", ""},
        {"{\"text\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 15", "", ""},
        {"{\"text\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 21", "", ""},
        {"{\"text\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 16", "", ""},
        {"{\"text\":\"\\uD800\\n\"}", "unexpected end of hex escape at line 1 column 17", "", ""},
        {"{\"text\":\"\\uD800", "EOF while parsing a string at line 1 column 15", "", ""},
        {"{\"text\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11",
         "", ""},
        {"{\"text\":\"\xFF\"}", "invalid unicode code point at line 1 column 11", "", ""},
        {"{\"text\":\"\xC3\"}", "invalid unicode code point at line 1 column 11", "", ""},
        {"{\"u\":1,\"t\\u0065xt\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"}",
         "ok {\"u\":1,\"i\":-1,\"text\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\",\"kind\":\"b\"}", "", ""},
        {"{\"u\":1,\"text\":\"\\u0000\\u001f\\u007F\"}",
         "ok {\"u\":1,\"i\":-1,\"text\":\"\\u0000\\u001f\x7F\",\"kind\":\"b\"}", "", ""},
        // Skipped strings check escapes and control bytes too.
        {"{\"u\":1,\"x\":\"\\q\"}", "invalid escape at line 1 column 14", "", ""},
        {"{\"u\":1,\"x\":\"\\uD800\"}", kOk, "", "unexpected end of hex escape at line 1 column 19"},
        {"{\"u\":1,\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
         "", ""},

        // ---- skipped values: any depth, well formed
        {"{\"u\":1,\"x\":" + nest(200, '[', ']') + "}", kOk, "", "recursion limit exceeded at line 1 column 138"},
        {"{\"u\":1,\"x\":[1,]}", "expected value at line 1 column 15", "", "trailing comma at line 1 column 15"},
        {"{\"u\":1,\"x\":{\"a\":1,}}", "key must be a string at line 1 column 19", "", "trailing comma at line 1 column 19"},
        {"{\"u\":1,\"x\":[}", "expected value at line 1 column 13", "", ""},
        {"{\"u\":1,\"x\":{]}", "key must be a string at line 1 column 13", "", ""},
        {"{\"u\":1,\"x\":[1 2]}", "expected `,` or `]` at line 1 column 15", "", ""},
        {"{\"u\":1,\"x\":{\"a\" 1}}", "expected `:` at line 1 column 17", "", ""},
        {"{\"u\":1,\"x\":{\"a\":1 \"b\":2}}", "expected `,` or `}` at line 1 column 19", "", ""},
        {"{\"u\":1,\"x\":[1", "EOF while parsing a list at line 1 column 13", "", ""},
        {"{\"u\":1,\"x\":{\"a\":1", "EOF while parsing an object at line 1 column 17", "", ""},
        {"{\"u\":1,\"x\":[{\"a\":[true,null,\"s\",{}]},[]],\"x\":{\"b\":-1.5e3}}", kOk, "", ""},

        // ---- nesting budget: the record's object is the first of 127 levels
        {"{\"u\":1,\"any\":" + nest(126, '[', ']') + "}",
         R"(ok {"u":1,"i":-1,"kind":"b","any":)" + nest(126, '[', ']') + "}", "", ""},
        {"{\"u\":1,\"any\":" + nest(127, '[', ']') + "}", "recursion limit exceeded at line 1 column 140", "", ""},
        {"{\"u\":1,\"either\":" + nest(127, '[', ']') + "}", "recursion limit exceeded at line 1 column 143", "", ""},

        // ---- keys: repeats, aliases, escapes, case
        {"{\"do_pad\": 5}", "invalid type: integer `5`, expected a boolean at line 1 column 12",
         "invalid type: integer `5`, expected a boolean at line 1 column 13", ""},
        {"{\"do_pad\": true, \"do_pad\": false}", "duplicate field `do_pad` at line 1 column 25", "",
         "missing field `u`"},
        {"{\"u\":1,\"text\": null, \"text\": \"a\"}", "duplicate field `text` at line 1 column 27", "",
         R"(ok {"u":1,"i":-1,"text":"a","kind":"b"})"},
        {"{\"u\":1,\"text\":\"a\",\"text\":!!!}", "duplicate field `text` at line 1 column 24", "",
         "expected value at line 1 column 26"},
        {"{\"u\":1,\"flg\": true, \"flag\": false}", "duplicate field `flag` at line 1 column 26", "", ""},
        {"{\"u\":1,\"flag\": true, \"flg\": false}", "duplicate field `flag` at line 1 column 26", "", ""},
        {"{\"u\":1,\"flg\": false}", R"(ok {"u":1,"i":-1,"flag":false,"kind":"b"})", "", ""},
        {"{\"u\":1,\"Text\":\"a\",\"text \":\"b\"}", kOk, "", ""},
        {"{\"u\":1,\"t\\u0065xt\":\"a\"}", R"(ok {"u":1,"i":-1,"text":"a","kind":"b"})", "", ""},
        {"{\"x\":1,\"u\":1,\"x\":2,\"\":3,\"x\":{}}", kOk, "", ""},

        // ---- integers
        {"{\"u\":0}", R"(ok {"u":0,"i":-1,"kind":"b"})", "", ""},
        {"{\"u\":18446744073709551615}", R"(ok {"u":18446744073709551615,"i":-1,"kind":"b"})", "", ""},
        {"{\"u\":18446744073709551616}",
         "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 25",
         "invalid type: floating point `18446744073709552000.0`, expected usize at line 1 column 26", ""},
        {"{\"u\":2.0}", "invalid type: floating point `2.0`, expected usize at line 1 column 8",
         "invalid type: floating point `2.0`, expected usize at line 1 column 9", ""},
        {"{\"u\":1e3}", "invalid type: floating point `1000.0`, expected usize at line 1 column 8",
         "invalid type: floating point `1000.0`, expected usize at line 1 column 9", ""},
        {"{\"u\":-0}", "invalid type: floating point `-0.0`, expected usize at line 1 column 7",
         "invalid type: floating point `-0.0`, expected usize at line 1 column 8", ""},
        {"{\"u\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 7",
         "invalid value: integer `-1`, expected usize at line 1 column 8", ""},
        {"{\"u\":\"5\"}", "invalid type: string \"5\", expected usize at line 1 column 8", "", ""},
        {"{\"u\":true}", "invalid type: boolean `true`, expected usize at line 1 column 9", "", ""},
        {"{\"u\":null}", "invalid type: null, expected usize at line 1 column 9", "", ""},
        {"{\"u\":[1]}", "invalid type: sequence, expected usize at line 1 column 5",
         "invalid type: sequence, expected usize at line 1 column 6", ""},
        {"{\"u\":\n{}}", "invalid type: map, expected usize at line 2 column 0",
         "invalid type: map, expected usize at line 2 column 1", ""},
        {"{\"u\":1,\"u32\":4294967295}", R"(ok {"u":1,"u32":4294967295,"i":-1,"kind":"b"})", "", ""},
        {"{\"u\":1,\"u32\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 23",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 24", ""},
        {"{\"u\":1,\"i\":-9223372036854775808}", R"(ok {"u":1,"i":-9223372036854775808,"kind":"b"})", "", ""},
        {"{\"u\":1,\"i\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31", ""},
        {"{\"u\":1,\"i\":-9223372036854775809}",
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 31",
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 32", ""},
        {"{\"u\":1,\"i\":null}", "invalid type: null, expected i64 at line 1 column 15", "", ""},
        {"{\"u\":1,\"i32\":-2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 24",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 25", ""},

        // ---- floats
        {"{\"u\":1,\"f32\":1e300}", R"(ok {"u":1,"i":-1,"f32":null,"kind":"b"})", "", ""},  // infinite
        {"{\"u\":1,\"f32\":0.1}", R"(ok {"u":1,"i":-1,"f32":0.10000000149011612,"kind":"b"})", "", ""},
        {"{\"u\":1,\"f\":\"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 14", "", ""},

        // ---- positions over lines
        {"{\r\n\"u\": x}", "expected value at line 2 column 6", "", ""},
        {"{\n\"u\":1,\n+}", "key must be a string at line 3 column 1", "", ""},
        {"{\"text\": \"\xC3\xA9\", \"u\": x}", "expected value at line 1 column 21", "", ""},
        {"{\n\"u\":1,\n\"text\":\n 5\n}", "invalid type: integer `5`, expected a string at line 4 column 2",
         "invalid type: integer `5`, expected a string at line 5 column 0", ""},  // the look-ahead line feed

        // ---- missing fields and defaults
        {"{}", "missing field `u` at line 1 column 1", "missing field `u` at line 1 column 2", ""},
        {"{\"text\":\"a\"\n}", "missing field `u` at line 2 column 0", "missing field `u` at line 2 column 1", ""},
        {"{\"u\":1,\"i\":7,\"kind\":\"a\"}", R"(ok {"u":1,"i":7,"kind":"a"})", "", ""},
        {"{\"u\":1,\"kind\":null}", "expected value at line 1 column 15", "",
         "invalid type: null, expected string or map"},
    };
}

// Shown by the test listing, which the test discovery reads line by line: a
// backslash at the end would join the next row's line to this one.
void PrintTo(const Case& c, std::ostream* os) {
    std::string shown = c.input.substr(0, 60);
    if (!shown.empty() && shown.back() == '\\') shown += " (ends in a backslash)";
    *os << shown;
}

class SyntaxTable : public ::testing::TestWithParam<Case> {};

TEST_P(SyntaxTable, ThreeModes) {
    const Case& c = GetParam();
    const auto kind = json::kind<fixture::Rec>();
    EXPECT_EQ(outcome([&] { return json::read(kind, c.input); }), c.text) << "text mode";
    const std::string stream = c.stream.empty() ? c.text : c.stream;
    EXPECT_EQ(outcome([&] {
                  fixture::TrickleSource source(c.input);
                  json::Reader in(source);
                  fixture::Rec out;
                  in.read(kind, out);
                  in.finish();
                  return out;
              }),
              stream)
        << "stream mode";
    // The tree is parsed by the same syntax rules, so a syntax error shows there
    // with its position; record-level errors have none.
    const std::string tree = !c.tree.empty() ? c.tree : is_syntax(c.text) ? c.text : strip_position(c.text);
    EXPECT_EQ(outcome([&] { return json::from_value(kind, json::parse(c.input)); }), tree) << "tree mode";
}

INSTANTIATE_TEST_SUITE_P(Json, SyntaxTable, ::testing::ValuesIn(cases()));

// At the end of the input the column is the byte count of the last line, in
// stream reading too: no byte past the end was looked at.
TEST(Json, EndOfInputPositions) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case lists[] = {
        {"[1 ", "EOF while parsing a list at line 1 column 3"},
        {"[1\n", "EOF while parsing a list at line 2 column 0"},
        {"[1, 2 \n ", "EOF while parsing a list at line 2 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"[ ", "EOF while parsing a list at line 1 column 2"},
    };
    const auto list = json::kind<std::vector<std::uint64_t>>();
    for (const Case& c : lists) {
        EXPECT_EQ(fixture::outcome_text(list, c.input), c.expected) << "text: " << c.input;
        EXPECT_EQ(fixture::outcome_stream(list, c.input), c.expected) << "stream: " << c.input;
    }
    const Case records[] = {
        {"{\"u\": 1\n", "EOF while parsing an object at line 2 column 0"},
        {"{\"u\":1 ", "EOF while parsing an object at line 1 column 7"},
        {"{\"u\":1,\"text\":\"a\"  ", "EOF while parsing an object at line 1 column 19"},
        {"{\"u\":1,\"flag\":true\t", "EOF while parsing an object at line 1 column 19"},
        {"{\"u\":1,\"list\":[1 ", "EOF while parsing a list at line 1 column 17"},
        {"{\"u\":1,\"x\":[1 ", "EOF while parsing a list at line 1 column 14"},
        {"{\"u\":1,\"x\":{\"a\":1\r\n", "EOF while parsing an object at line 2 column 0"},
        {"{\"u\":1 \n", "EOF while parsing an object at line 2 column 0"},
    };
    const auto rec = json::kind<fixture::Rec>();
    for (const Case& c : records) {
        EXPECT_EQ(fixture::outcome_text(rec, c.input), c.expected) << "text: " << c.input;
        EXPECT_EQ(fixture::outcome_stream(rec, c.input), c.expected) << "stream: " << c.input;
    }
}

}  // namespace
