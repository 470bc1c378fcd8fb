// Record-level behaviour: array forms, nested records, enumerations, untagged
// choices, maps, fixed arrays, checks, custom readers, the entries.

#include "platform/json/tests/fixture.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using fixture::Rec;
using fixture::Small;

struct Case {
    std::string input;
    std::string text;
    std::string stream;  // empty: as text
    std::string tree;    // empty: as text without its position
};

std::string dump(const json::Value& v) {
    if (!v.is_object()) return json::write(v);
    json::Object o;
    for (const auto& [k, e] : v.as_object())
        if (!e.is_null()) o.set(k, e);
    return json::write(json::Value(std::move(o)));
}

std::string strip_position(const std::string& s) {
    const auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

template <class K, class F> std::string outcome(const K& kind, F&& read) {
    try {
        return "ok " + dump(json::to_value(kind, read()));
    } catch (const json::Error& e) {
        return e.what();
    }
}

template <class K> void run_three_modes(const K& kind, const Case& c) {
    using T = json::detail::value_of<K>;
    EXPECT_EQ(outcome(kind, [&] { return json::read(kind, c.input); }), c.text) << "text: " << c.input;
    EXPECT_EQ(outcome(kind, [&] {
                  fixture::TrickleSource source(c.input);
                  json::Reader in(source);
                  T out{};
                  in.read(json::Kind<T>(json::detail::base_of(kind)), out);
                  in.finish();
                  return out;
              }),
              c.stream.empty() ? c.text : c.stream)
        << "stream: " << c.input;
    EXPECT_EQ(outcome(kind, [&] { return json::from_value(kind, json::parse(c.input)); }),
              c.tree.empty() ? strip_position(c.text) : c.tree)
        << "tree: " << c.input;
}

// ---------------------------------------------------------------- array form

TEST(ArrayForm, ShortLongAndDefaulted) {
    const Case cases[] = {
        {"[1,5,3]", R"(ok {"a":1,"b":5,"c":3})", "", ""},
        {"[1, 5, 3]  ", R"(ok {"a":1,"b":5,"c":3})", "", ""},
        {R"({"c":3,"a":1})", R"(ok {"a":1,"b":2,"c":3})", "", ""},
        // Short: the defaulted b is filled, c is missing; count is c's position.
        {"[1]", "invalid length 2, expected struct Small with 3 elements at line 1 column 2",
         "invalid length 2, expected struct Small with 3 elements at line 1 column 3", ""},
        {"[]", "invalid length 0, expected struct Small with 3 elements at line 1 column 1",
         "invalid length 0, expected struct Small with 3 elements at line 1 column 2", ""},
        {"[1,2]", "invalid length 2, expected struct Small with 3 elements at line 1 column 4",
         "invalid length 2, expected struct Small with 3 elements at line 1 column 5", ""},
        {"[1,2,3,4]", "trailing characters at line 1 column 8", "",
         "invalid length 4, expected fewer elements in array"},
        {"[1,2,3,]", "trailing comma at line 1 column 8", "", "trailing comma at line 1 column 8"},
        {"[1,2,3,", "trailing characters at line 1 column 7", "", "EOF while parsing a value at line 1 column 7"},
        {"[1,2,3", "EOF while parsing a list at line 1 column 6", "", "EOF while parsing a list at line 1 column 6"},
        {"[1,2,3 4]", "trailing characters at line 1 column 8", "", "expected `,` or `]` at line 1 column 8"},
        {"[1,2 3]", "expected `,` or `]` at line 1 column 6", "", "expected `,` or `]` at line 1 column 6"},
        {"[1,,3]", "expected value at line 1 column 4", "", "expected value at line 1 column 4"},
        {"[null,2,3]", "invalid type: null, expected usize at line 1 column 5", "", ""},
        // A field error wins over the closing bracket.
        {"[1,2,-3,", "invalid value: integer `-3`, expected usize at line 1 column 7",
         "invalid value: integer `-3`, expected usize at line 1 column 8",
         "EOF while parsing a value at line 1 column 8"},
        // Missing fields in the object form: the first in declaration order.
        {"{}", "missing field `a` at line 1 column 1", "missing field `a` at line 1 column 2", ""},
        {R"({"c":1})", "missing field `a` at line 1 column 6", "missing field `a` at line 1 column 7", ""},
        {R"({"a":1})", "missing field `c` at line 1 column 6", "missing field `c` at line 1 column 7", ""},
        {R"({"a":1,"b":null,"c":2})", "invalid type: null, expected usize at line 1 column 15", "", ""},
    };
    for (const Case& c : cases) run_three_modes(json::kind<Small>(), c);
}

// ---------------------------------------------------------------- nested kinds

TEST(Kinds, NestedEnumsChoicesMapsArrays) {
    const std::string k = R"("u":1,)";
    const Case cases[] = {
        // nested records: object and array form, errors keep their own position
        {"{" + k + R"("sub":{"name":"x"}})", R"(ok {"u":1,"i":-1,"sub":{"name":"x","n":3},"kind":"b"})", "", ""},
        {"{" + k + R"("sub":["x",4]})", R"(ok {"u":1,"i":-1,"sub":{"name":"x","n":4},"kind":"b"})", "", ""},
        {"{" + k + R"("sub":["x"]})", R"(ok {"u":1,"i":-1,"sub":{"name":"x","n":3},"kind":"b"})", "", ""},
        {"{" + k + R"("sub":{}})", "missing field `name` at line 1 column 14",
         "missing field `name` at line 1 column 15", ""},
        {"{" + k + R"("sub":[]})", "invalid length 0, expected struct Sub with 2 elements at line 1 column 14",
         "invalid length 0, expected struct Sub with 2 elements at line 1 column 15", ""},
        {"{" + k + R"("sub":5})", "invalid type: integer `5`, expected struct Sub at line 1 column 14",
         "invalid type: integer `5`, expected struct Sub at line 1 column 15", ""},
        {"{" + k + R"("sub": "s"})", "invalid type: string \"s\", expected struct Sub at line 1 column 17", "", ""},
        {"{" + k + R"("sub":null})", R"(ok {"u":1,"i":-1,"kind":"b"})", "", ""},
        {"{" + k + R"("sub":null,"sub":{"name":"x"}})", "duplicate field `sub` at line 1 column 23", "",
         R"(ok {"u":1,"i":-1,"sub":{"name":"x","n":3},"kind":"b"})"},
        {"{" + k + R"("sub":{"name":"x","name":"y"}})", "duplicate field `name` at line 1 column 31", "",
         R"(ok {"u":1,"i":-1,"sub":{"name":"y","n":3},"kind":"b"})"},
        {"{" + k + R"("sub":{"name":"x"},"sub":7})", "duplicate field `sub` at line 1 column 31", "",
         "invalid type: integer `7`, expected struct Sub"},

        // enumerations: names, aliases, the unknown-variant lists of 1, 2 and 3+ names
        {"{" + k + R"("act":"newgelu"})", R"(ok {"u":1,"i":-1,"act":"gelu_new","kind":"b"})", "", ""},
        {"{" + k + R"("act":"Gelu"})",
         "unknown variant `Gelu`, expected one of `gelu`, `gelu_new`, `newgelu`, `relu` at line 1 column 19", "", ""},
        {"{" + k + R"("act":""})",
         "unknown variant ``, expected one of `gelu`, `gelu_new`, `newgelu`, `relu` at line 1 column 15", "", ""},
        {"{" + k + R"("two":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 16", "", ""},
        {"{" + k + R"("one":"z"})", "unknown variant `z`, expected `only` at line 1 column 16", "", ""},
        {"{" + k + R"("act":{"relu":null}})", R"(ok {"u":1,"i":-1,"act":"relu","kind":"b"})", "", ""},
        {"{" + k + R"("act":{"relu":1}})", "invalid type: integer `1`, expected unit at line 1 column 22",
         "invalid type: integer `1`, expected unit at line 1 column 23", ""},
        {"{" + k + R"("act":{"relu":nul}})", "expected ident at line 1 column 25", "", "expected ident at line 1 column 25"},
        {"{" + k + R"("act":{"relu":null,"gelu":null}})", "expected value at line 1 column 26", "",
         "invalid value: map, expected map with a single key"},
        {"{" + k + R"("act":{}})", "expected value at line 1 column 15", "",
         "invalid value: map, expected map with a single key"},
        {"{" + k + R"("act":{"relu":null)", "EOF while parsing an object at line 1 column 25", "",
         "EOF while parsing an object at line 1 column 25"},
        {"{" + k + R"("act":{1:null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 15",
         "invalid type: integer `1`, expected variant identifier at line 1 column 16",
         "key must be a string at line 1 column 15"},
        {"{" + k + R"("act":{"x":null}})",
         "unknown variant `x`, expected one of `gelu`, `gelu_new`, `newgelu`, `relu` at line 1 column 17", "", ""},
        {"{" + k + R"("act":5})", "expected value at line 1 column 14", "",
         "invalid type: integer `5`, expected string or map"},
        {"{" + k + R"("act":[])", "expected value at line 1 column 14", "",
         "EOF while parsing an object at line 1 column 15"},
        {"{" + k + R"("act":null})", R"(ok {"u":1,"i":-1,"kind":"b"})", "", ""},
        {"{" + k + R"("kind":null})", "expected value at line 1 column 15", "",
         "invalid type: null, expected string or map"},
        {"{" + k + R"("param":{"elu":0.5}})", R"(ok {"u":1,"i":-1,"kind":"b","param":{"elu":0.5}})", "", ""},
        {"{" + k + R"("param":{"elu":2}})", R"(ok {"u":1,"i":-1,"kind":"b","param":{"elu":2.0}})", "", ""},
        {"{" + k + R"("param":"relu"})", R"(ok {"u":1,"i":-1,"kind":"b","param":"relu"})", "", ""},
        {"{" + k + R"("param":"elu"})", "invalid type: unit variant, expected newtype variant at line 1 column 20",
         "", ""},
        {"{" + k + R"("param":{"elu":true}})", "invalid type: boolean `true`, expected f64 at line 1 column 26", "",
         ""},

        // untagged choice: first fitting alternative; mismatch at the value's last byte
        {"{" + k + R"("either":"s"})", R"(ok {"u":1,"i":-1,"kind":"b","either":"s"})", "", ""},
        {"{" + k + R"("either":{"name":"x"}})", R"(ok {"u":1,"i":-1,"kind":"b","either":{"name":"x","n":3}})", "",
         ""},
        {"{" + k + R"("either":["x",1]})", R"(ok {"u":1,"i":-1,"kind":"b","either":{"name":"x","n":1}})", "", ""},
        {"{" + k + R"("either":5})", "data did not match any variant of untagged enum Either at line 1 column 17",
         "data did not match any variant of untagged enum Either at line 1 column 18", ""},
        {"{" + k + R"("either":{"n":1}})",
         "data did not match any variant of untagged enum Either at line 1 column 23", "", ""},
        {"{" + k + R"("either":{"name":"x","name":"y"}})",
         R"(ok {"u":1,"i":-1,"kind":"b","either":{"name":"y","n":3}})", "", ""},
        {"{" + k + R"("either":{"name":"x",}})", "trailing comma at line 1 column 29", "", "trailing comma at line 1 column 29"},

        // maps: later value of a repeated name, empty map present
        {"{" + k + R"("map":{"a":1,"b":2,"a":3}})", R"(ok {"u":1,"i":-1,"map":{"a":3,"b":2},"kind":"b"})", "",
         ""},
        {"{" + k + R"("map":{}})", R"(ok {"u":1,"i":-1,"map":{},"kind":"b"})", "", ""},
        {"{" + k + R"("map":[]})", "invalid type: sequence, expected a map at line 1 column 13",
         "invalid type: sequence, expected a map at line 1 column 14", ""},
        {"{" + k + R"("map":{"a":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 20",
         "invalid value: integer `-1`, expected usize at line 1 column 21", ""},
        {"{" + k + R"("map":{"a":1,}})", "trailing comma at line 1 column 21", "", "trailing comma at line 1 column 21"},

        // lists
        {"{" + k + R"("list":[]})", R"(ok {"u":1,"i":-1,"list":[],"kind":"b"})", "", ""},
        {"{" + k + R"("list":[3,1,3]})", R"(ok {"u":1,"i":-1,"list":[3,1,3],"kind":"b"})", "", ""},
        {"{" + k + R"("list":{}})", "invalid type: map, expected a sequence at line 1 column 14",
         "invalid type: map, expected a sequence at line 1 column 15", ""},
        {"{" + k + R"("list":[1,"x"]})", "invalid type: string \"x\", expected usize at line 1 column 20", "", ""},

        // fixed arrays and tuples
        {"{" + k + R"("fixed":[1,2]})", R"(ok {"u":1,"i":-1,"fixed":[1,2],"kind":"b"})", "", ""},
        {"{" + k + R"("fixed":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 17",
         "invalid length 1, expected an array of length 2 at line 1 column 18", ""},
        {"{" + k + R"("fixed":[1,2,3]})", "trailing characters at line 1 column 21", "",
         "invalid length 3, expected fewer elements in array"},
        {"{" + k + R"("fixed":[1,2,]})", "trailing comma at line 1 column 21", "", "trailing comma at line 1 column 21"},
        {"{" + k + R"("fixed":5})", "invalid type: integer `5`, expected an array of length 2 at line 1 column 16",
         "invalid type: integer `5`, expected an array of length 2 at line 1 column 17", ""},
        {"{" + k + R"("tuple":["a",true]})", R"(ok {"u":1,"i":-1,"tuple":["a",true],"kind":"b"})", "", ""},
        {"{" + k + R"("tuple":["a"]})", "invalid length 1, expected a tuple of size 2 at line 1 column 19",
         "invalid length 1, expected a tuple of size 2 at line 1 column 20", ""},
        {"{" + k + R"("tuple":[1,true]})", "invalid type: integer `1`, expected a string at line 1 column 17",
         "invalid type: integer `1`, expected a string at line 1 column 18", ""},

        // generic values keep number classes and member order
        {"{" + k + R"("any":{"z":1,"a":[-1,1.5,-0,"s",null,true],"z":2}})",
         R"(ok {"u":1,"i":-1,"kind":"b","any":{"z":2,"a":[-1,1.5,-0.0,"s",null,true]}})", "", ""},
    };
    for (const Case& c : cases) run_three_modes(json::kind<Rec>(), c);
}

TEST(Kinds, AliasAndKeyRepeatedInTree) {
    // In a parsed tree a key written twice has one value; key and alias are
    // still two members.
    json::Value v = json::Value::object({{"u", 1}, {"flag", true}});
    v.as_object().append("flg", false);
    try {
        json::from_value<Rec>(v);
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "duplicate field `flag`");
        EXPECT_FALSE(e.has_position());
    }
}

// ---------------------------------------------------------------- enumerations by name

TEST(Enumerations, NamesAndLists) {
    const auto& act = json::description<fixture::Act>();
    EXPECT_EQ(act.from_name("newgelu"), fixture::Act::GeluNew);
    EXPECT_EQ(act.name_of(fixture::Act::GeluNew), "gelu_new");
    try {
        act.from_name("gelu ");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "unknown variant `gelu `, expected one of `gelu`, `gelu_new`, `newgelu`, `relu`");
    }
    enum class Never {};
    const json::Enum<Never> none("Never", {});
    EXPECT_EQ(none.unknown_variant("x"), "unknown variant `x`, there are no variants");

    // A list of names read by name, in order.
    const auto layers = json::read<std::vector<fixture::Two>>(R"(["b","a","b"])");
    EXPECT_EQ(layers, (std::vector<fixture::Two>{fixture::Two::B, fixture::Two::A, fixture::Two::B}));
    EXPECT_STREQ(outcome(json::kind<std::vector<fixture::Two>>(), [] {
                     return json::read<std::vector<fixture::Two>>(R"(["a","B"])");
                 }).c_str(),
                 "unknown variant `B`, expected `a` or `b` at line 1 column 8");
    EXPECT_EQ(json::write(json::kind<fixture::Param>(), fixture::Param{fixture::Param::Kind::Elu, 0.25}),
              R"({"elu":0.25})");
}

// ---------------------------------------------------------------- checks and custom readers

struct Range {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
};
const json::Record<Range>& range_record() {
    static const json::Record<Range> r("Range",
                                       {json::field("lo", &Range::lo), json::field("hi", &Range::hi)},
                                       {.check = [](const Range& r) {
                                            if (r.lo > r.hi) base::fail("lo {} is above hi {}", r.lo, r.hi);
                                        }});
    return r;
}

TEST(Records, CheckRunsAfterTheFields) {
    EXPECT_EQ(json::read(range_record(), R"({"lo":1,"hi":2})").hi, 2u);
    EXPECT_EQ(outcome(range_record(), [] { return json::read(range_record(), R"({"lo":3,"hi":2})"); }),
              "lo 3 is above hi 2 at line 1 column 14");
    EXPECT_EQ(outcome(range_record(), [] { return json::from_value(range_record(), json::parse("[3,2]")); }),
              "lo 3 is above hi 2");
}

TEST(Records, CustomReaderAndAccessFunction) {
    // A size given as a number or as "<n>k".
    struct Size {
        std::uint64_t bytes = 0;
    };
    const auto size_kind = json::custom<Size>(
        [](const json::Value& v, Size& out) {
            if (v.is_integer() && v.type() == json::Value::Type::Unsigned) {
                out.bytes = v.as_u64();
            } else if (v.is_string() && !v.as_string().empty() && v.as_string().back() == 'k') {
                out.bytes = std::stoull(v.as_string()) * 1024;
            } else {
                throw json::Error("invalid type: " + json::detail::describe(v) + ", expected a size");
            }
        },
        {}, [](json::Sink& s, const Size& v) { s.u64(v.bytes); });
    struct Holder {
        struct {
            Size size;
        } inner;
    };
    static const json::Record<Holder> holder("Holder", {
        json::field("size", +[](Holder& h) -> Size& { return h.inner.size; }, size_kind),
    });
    EXPECT_EQ(json::read(holder, R"({"size":"2k"})").inner.size.bytes, 2048u);
    EXPECT_EQ(json::write(holder, json::read(holder, R"({"size":7})")), R"({"size":7})");
    EXPECT_EQ(outcome(holder, [&] { return json::read(holder, "{\"size\":\n true }"); }),
              "invalid type: boolean `true`, expected a size at line 2 column 5");
}

// ---------------------------------------------------------------- entries

TEST(Entries, FileAndStream) {
    pv_testing::TempDir dir;
    const auto path = (dir / "ordering.json").string();
    pv_testing::write_text(path, "{\n  \"a\": 1,\n  \"c\": 2\n}\n");
    const Small s = json::read_file(json::kind<Small>(), path);
    EXPECT_EQ(s.c, 2u);
    pv_testing::write_text(path, "{\n  \"a\": 1\n}\n{}");
    EXPECT_EQ(outcome(json::kind<Small>(), [&] { return json::read_file(json::kind<Small>(), path); }),
              "missing field `c` at line 3 column 1");
    EXPECT_EQ(outcome(json::kind<Small>(), [&] { return json::read_file(json::kind<Small>(), path + ".x"); }),
              "No such file or directory (os error 2)");
    std::istringstream in("[1,2,3] [");
    EXPECT_EQ(outcome(json::kind<Small>(), [&] { return json::read_stream(json::kind<Small>(), in); }),
              "trailing characters at line 1 column 9");
    // Larger than one chunk, with a key and a number across the chunk end.
    std::string big = "{\"a\":1,\"pad\":\"" + std::string(65536 - 21, 'x') + "\",\"c\":12345}";
    std::istringstream big_in(big);
    EXPECT_EQ(json::read_stream(json::kind<Small>(), big_in).c, 12345u);
    pv_testing::write_text(path, "{\"a\":1,\"pad\":\"" + std::string(70000, 'y') + "\",\n\"c\":-5}");
    EXPECT_EQ(outcome(json::kind<Small>(), [&] { return json::read_file(json::kind<Small>(), path); }),
              "invalid value: integer `-5`, expected usize at line 2 column 7");
}

// ---------------------------------------------------------------- writing

TEST(Writing, DeclarationOrderAndNulls) {
    Rec r;
    r.u = 3;
    r.text = "a\"b";
    r.f = 215;
    r.f32 = 0.1f;
    r.act = fixture::Act::Relu;
    r.either = fixture::Sub{"n", 1};
    const std::string out = json::write(json::kind<Rec>(), r);
    EXPECT_EQ(out,
              R"({"u":3,"u32":null,"i":0,"i32":null,"f":215.0,"f32":0.1,"flag":null,"do_pad":null,)"
              R"("text":"a\"b","sub":null,"list":null,"map":null,"fixed":null,"tuple":null,"act":"relu",)"
              R"("two":null,"one":null,"kind":"a","param":null,"either":{"name":"n","n":1},"any":null})");
    // And it reads back to the same record.
    EXPECT_EQ(json::write(json::kind<Rec>(), json::read<Rec>(out)), out);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- more kinds

TEST(Kinds, SetsWidthsAndObjectOnly) {
    EXPECT_EQ(json::read<std::set<std::string>>(R"(["b","a","b"])"), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(json::read(json::u64_kind(), "18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(outcome(json::u64_kind(), [] { return json::read(json::u64_kind(), "-1"); }),
              "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(outcome(json::isize_kind(), [] { return json::read(json::isize_kind(), "1.5"); }),
              "invalid type: floating point `1.5`, expected isize at line 1 column 3");
    EXPECT_EQ(outcome(json::kind<std::uint8_t>(), [] { return json::read<std::uint8_t>("256"); }),
              "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(json::read<std::int16_t>("-32768"), -32768);
    EXPECT_TRUE((json::read<std::unordered_map<std::string, bool>>(R"({"a":true})").at("a")));

    // A record declared inside a choice takes only the object form.
    static const json::Record<fixture::Sub> object_only(
        "WithName", {json::field("name", &fixture::Sub::name)}, {.object_only = true});
    EXPECT_EQ(json::read(object_only, R"({"name":"x"})").name, "x");
    EXPECT_EQ(outcome(object_only, [] { return json::read(object_only, R"(["x"])"); }),
              "invalid type: sequence, expected struct WithName at line 1 column 0");
    EXPECT_EQ(outcome(object_only, [] { return json::from_value(object_only, json::parse(R"(["x"])")); }),
              "invalid type: sequence, expected struct WithName");
}

struct Auto {
    std::vector<std::string> architectures;
};
const json::Record<Auto>& auto_record() {
    static const json::Record<Auto> r("AutoConfig", {json::field("architectures", &Auto::architectures).or_default()});
    return r;
}
struct Rope {
    std::vector<std::uint64_t> section;
};
const json::Record<Rope>& rope_record() {
    static const json::Record<Rope> r("MRopeScaling", {json::field("mrope_section", &Rope::section)});
    return r;
}

TEST(Kinds, SmallRecordsOfTheParts) {
    const struct {
        const json::detail::KindBase* kind;
        std::string input;
        std::string text;
    } cases[] = {
        {&auto_record(), R"({"model_type":"x"})", R"(ok {"architectures":[]})"},
        {&auto_record(), "[]", R"(ok {"architectures":[]})"},
        {&auto_record(), R"({"architectures": null})", "invalid type: null, expected a sequence at line 1 column 22"},
        {&auto_record(), R"({"architectures": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
        {&rope_record(), "[[2,3,3]]", R"(ok {"mrope_section":[2,3,3]})"},
        {&rope_record(), "[]", "invalid length 0, expected struct MRopeScaling with 1 element at line 1 column 1"},
        {&rope_record(), "[[1],[2]]", "trailing characters at line 1 column 6"},
        {&rope_record(), "{} x", "missing field `mrope_section` at line 1 column 1"},
        {&rope_record(), "{\"mrope_section\":[1]}\n  x", "trailing characters at line 2 column 3"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            json::Reader in(c.input);
            if (c.kind == static_cast<const json::detail::KindBase*>(&auto_record())) {
                Auto a;
                in.read(json::Kind<Auto>(*c.kind), a);
                in.finish();
                got = "ok " + json::write(auto_record(), a);
            } else {
                Rope r;
                in.read(json::Kind<Rope>(*c.kind), r);
                in.finish();
                got = "ok " + json::write(rope_record(), r);
            }
        } catch (const json::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.text) << c.input;
    }
}

// ---------------------------------------------------------------- the walking calls

// A record whose own keys are read at once and whose other keys are set aside
// and read afterwards as another record (errors there point at the closing brace).
struct Envelope {
    std::uint64_t id = 0;
    Small rest;
};

const json::Kind<Envelope>& envelope_kind() {
    static const auto k = json::custom<Envelope>(
        [](const json::Value&, Envelope&) { throw json::Error("tree form not used here"); },
        [](json::Reader& in, Envelope& out) {
            in.begin_object("struct Envelope");
            bool seen_id = false;
            json::Object aside;
            while (auto key = in.next_key()) {
                if (*key == "id") {
                    if (seen_id) in.fail("duplicate field `id`");
                    in.read(json::kind<std::uint64_t>(), out.id);
                    seen_id = true;
                } else {
                    std::string k(*key);
                    aside.append(std::move(k), in.read_value());
                }
            }
            if (!seen_id) in.fail("missing field `id`");
            in.end_object();
            try {
                out.rest = json::from_value<Small>(json::Value(std::move(aside)));
            } catch (const json::Error& e) {
                in.rethrow_here(e);
            }
        });
    return k;
}

TEST(Reader, WalkingCallsServeSetAsideReaders) {
    const auto& k = envelope_kind();
    const Envelope e = json::read(k, R"({"a":1,"id":7,"c":3})");
    EXPECT_EQ(e.id, 7u);
    EXPECT_EQ(e.rest.c, 3u);
    auto failure = [&](std::string_view text) {
        try {
            json::read(k, text);
            return std::string("ok");
        } catch (const json::Error& err) {
            return std::string(err.what());
        }
    };
    EXPECT_EQ(failure(R"({"a":1,"id":7,"a":2,"c":3})"), "duplicate field `a` at line 1 column 26");
    EXPECT_EQ(failure("{\"id\":1,\"a\":1}"), "missing field `c` at line 1 column 14");
    EXPECT_EQ(failure(R"({"id":1,"id":2})"), "duplicate field `id` at line 1 column 13");
    EXPECT_EQ(failure(R"({"id":1)"), "EOF while parsing an object at line 1 column 7");
    EXPECT_EQ(failure("[1]"), "invalid type: sequence, expected struct Envelope at line 1 column 0");
    EXPECT_EQ(failure(R"({"id":1,"x":[}})"), "expected value at line 1 column 14");
}

}  // namespace

namespace {

TEST(Kinds, BooleanListsAndOtherIntegerTypes) {
    const auto bits = json::read<std::vector<bool>>("[true,false,true]");
    EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(json::write(json::kind<std::vector<bool>>(), bits), "[true,false,true]");
    const auto wide = json::read<std::vector<long long>>("[-9223372036854775808,5]");
    EXPECT_EQ(wide[0], INT64_MIN);
    EXPECT_EQ(json::write(json::kind<std::vector<long long>>(), wide), "[-9223372036854775808,5]");
    EXPECT_EQ(json::write(json::kind<std::vector<std::int8_t>>(), json::read<std::vector<std::int8_t>>("[-128,127]")),
              "[-128,127]");
    EXPECT_EQ(json::write(json::kind<std::vector<std::uint16_t>>(), json::read<std::vector<std::uint16_t>>("[65535]")),
              "[65535]");
}

}  // namespace

namespace {

// A record or an enumeration handed where a kind is asked for converts to it.
TEST(Kinds, RecordsAndEnumsConvertToKinds) {
    const json::Kind<Range> range = range_record();
    EXPECT_EQ(json::read(range, R"({"lo":1,"hi":4})").hi, 4u);
    const json::Kind<fixture::Act> act = json::description<fixture::Act>();
    EXPECT_EQ(json::read(act, R"("relu")"), fixture::Act::Relu);
    EXPECT_EQ(json::write(act, fixture::Act::GeluNew), R"("gelu_new")");
}

}  // namespace
