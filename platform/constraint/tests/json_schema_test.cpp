// JSON-schema constraints: brute-force masks on schemas with a regular
// language, and random walks checked by a schema validator written here.

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/constraint/constraint.hpp"
#include "platform/constraint/tests/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace constraint {
namespace {

using json = nlohmann::ordered_json;
using testing::Pcre;

// An independent check of the keywords the tests use.
class Validator {
public:
    explicit Validator(const json& root) : root_(root) {}

    bool valid(const json& v, const json& s) const {
        if (s.is_boolean()) return s.get<bool>();
        if (s.contains("$ref")) {
            const std::string ref = s["$ref"];
            const json* target = &root_;
            if (ref != "#") target = &root_[json::json_pointer(ref.substr(1))];
            if (!valid(v, *target)) return false;
        }
        if (s.contains("allOf")) {
            for (const json& sub : s["allOf"]) {
                if (!valid(v, sub)) return false;
            }
        }
        for (const char* key : {"anyOf", "oneOf"}) {
            if (!s.contains(key)) continue;
            int matches = 0;
            for (const json& sub : s[key]) matches += valid(v, sub);
            if (matches == 0 || (std::string(key) == "oneOf" && matches > 1)) return false;
        }
        if (s.contains("const") && v != s["const"]) return false;
        if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end()) return false;
        if (s.contains("type") && !type_ok(v, s["type"])) return false;
        if (v.is_string()) return string_ok(v.get<std::string>(), s);
        if (v.is_number()) return number_ok(v, s);
        if (v.is_array()) return array_ok(v, s);
        if (v.is_object()) return object_ok(v, s);
        return true;
    }

private:
    static bool type_ok(const json& v, const json& t) {
        if (t.is_array()) {
            return std::any_of(t.begin(), t.end(), [&](const json& x) { return type_ok(v, x); });
        }
        const std::string name = t;
        if (name == "null") return v.is_null();
        if (name == "boolean") return v.is_boolean();
        if (name == "object") return v.is_object();
        if (name == "array") return v.is_array();
        if (name == "string") return v.is_string();
        if (name == "number") return v.is_number();
        if (name == "integer") return v.is_number_integer() || v.is_number_unsigned();
        return false;
    }
    bool string_ok(const std::string& str, const json& s) const {
        const std::size_t n = base::utf8::count_chars(str);
        if (s.contains("minLength") && n < s["minLength"].get<std::size_t>()) return false;
        if (s.contains("maxLength") && n > s["maxLength"].get<std::size_t>()) return false;
        if (s.contains("pattern") && !testing::Pcre(s["pattern"].get<std::string>(), true).search(str)) return false;
        if (s.contains("format")) {
            const std::string f = s["format"];
            const char* p = f == "date"   ? "^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$"
                            : f == "uuid" ? "^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$"
                                          : "";
            if (!testing::Pcre(p, true).search(str)) return false;
        }
        return true;
    }
    static bool number_ok(const json& v, const json& s) {
        const double x = v.get<double>();
        if (s.contains("minimum") && x < s["minimum"].get<double>()) return false;
        if (s.contains("maximum") && x > s["maximum"].get<double>()) return false;
        if (s.contains("exclusiveMinimum") && x <= s["exclusiveMinimum"].get<double>()) return false;
        if (s.contains("exclusiveMaximum") && x >= s["exclusiveMaximum"].get<double>()) return false;
        return true;
    }
    bool array_ok(const json& v, const json& s) const {
        if (s.contains("minItems") && v.size() < s["minItems"].get<std::size_t>()) return false;
        if (s.contains("maxItems") && v.size() > s["maxItems"].get<std::size_t>()) return false;
        std::size_t prefix = 0;
        if (s.contains("prefixItems")) {
            prefix = s["prefixItems"].size();
            for (std::size_t i = 0; i < std::min(prefix, v.size()); ++i) {
                if (!valid(v[i], s["prefixItems"][i])) return false;
            }
        }
        if (s.contains("items")) {
            for (std::size_t i = prefix; i < v.size(); ++i) {
                if (!valid(v[i], s["items"])) return false;
            }
        }
        return true;
    }
    bool object_ok(const json& v, const json& s) const {
        if (s.contains("required")) {
            for (const json& name : s["required"]) {
                if (!v.contains(name.get<std::string>())) return false;
            }
        }
        const json props = s.contains("properties") ? s["properties"] : json::object();
        for (const auto& [key, value] : v.items()) {
            if (props.contains(key)) {
                if (!valid(value, props[key])) return false;
            } else if (s.contains("additionalProperties") && !valid(value, s["additionalProperties"])) {
                return false;
            }
        }
        return true;
    }

    const json& root_;
};

// The text with every exponent written as e0, so that the JSON reader does not
// refuse numbers beyond its range (valid JSON all the same).
std::string tame_exponents(const std::string& text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        if ((c == 'e' || c == 'E') && i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
            out += "e0";
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            --i;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

class JsonSchemaConstraint : public ::testing::Test {
protected:
    void SetUp() override {
        vocab_ = testing::small_vocabulary();
        env_ = TokenEnvironment::create(vocab_.description);
    }
    testing::SmallVocabulary vocab_;
    std::shared_ptr<const TokenEnvironment> env_;
};

const std::string ws = "[ \\t\\n\\r]*";
const std::string string_char =
    "(?:[^\"\\\\\\x00-\\x1f\\x{E000}\\x{E001}]|\\\\[\"\\\\/bfnrt]|\\\\u(?:[0-9a-cA-Ce-fE-F][0-9a-fA-F]{3}|[dD][0-7][0-9a-fA-F]{2})"
    "|\\\\u[dD][89abAB][0-9a-fA-F]{2}\\\\u[dD][c-fC-F][0-9a-fA-F]{2})";

TEST_F(JsonSchemaConstraint, MasksMatchBruteForce) {
    ParserFactory factory(env_);
    auto w = [](const std::string& s) { return ws + s + ws; };
    struct Case {
        std::string schema;
        std::string pcre;
    } cases[] = {
        {R"({"type": "integer"})", w("-?(?:0|[1-9][0-9]*)")},
        {R"({"type": "number"})", w("-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")},
        {R"({"type": "string"})", w("\"" + string_char + "*\"")},
        {R"({"type": "string", "maxLength": 3})", w("\"" + string_char + "{0,3}\"")},
        {R"({"type": ["boolean", "null"]})", w("(?:true|false|null)")},
        {R"({"enum": ["a\"b", 12, [1, 2], null]})", w("(?:\"a\\\\\"b\"|12|\\[1,2\\]|null)")},
        {R"({"type": "string", "pattern": "^[a-c]{2}$"})", w("\"[a-c]{2}\"")},
        {R"({"type": "string", "pattern": "ab"})", w("\"" + string_char + "*ab" + string_char + "*\"")},
        {R"({"type": "integer", "minimum": -12, "maximum": 150})",
         w("(?:-(?:[0-9]|1[0-2])|-0|[0-9]|[1-9][0-9]|1[0-4][0-9]|150)")},
        {R"({"type": "integer", "exclusiveMinimum": 5, "exclusiveMaximum": 9})", w("[678]")},
        {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1, "maxItems": 2})",
         w("\\[" + w("(?:true|false)") + "(?:," + w("(?:true|false)") + ")?\\]")},
        {R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"const": true}},
            "required": ["b"], "additionalProperties": false})",
         w("\\{" + w("(?:\"a\"" + w(":") + "-?(?:0|[1-9][0-9]*)" + ws + ",)?") + "\"b\"" + w(":") + "true" + ws + "\\}")},
        {R"({"type": "array", "prefixItems": [{"const": 1}, {"const": "x"}], "items": false})",
         w("\\[" + ws + "(?:1" + ws + "(?:," + w("\"x\"") + ")?)?\\]")},
    };
    unsigned seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        testing::expect_matches_pcre(factory, GrammarSet::json_schema(c.schema), c.pcre, 10, 30, seed++);
    }
}

TEST_F(JsonSchemaConstraint, NumberBoundsMatchTheirValues) {
    // Every plain number literal up to a few characters, against the bounds.
    ParserFactory factory(env_);
    struct Case {
        const char* schema;
        double lo, hi;
        bool lo_strict, hi_strict;
    } cases[] = {
        {R"({"type": "number", "minimum": 1.5, "maximum": 20})", 1.5, 20, false, false},
        {R"({"type": "number", "exclusiveMinimum": -0.25, "exclusiveMaximum": 0.5})", -0.25, 0.5, true, true},
        {R"({"type": "number", "minimum": -3.05})", -3.05, 1e9, false, false},
        {R"({"type": "integer", "exclusiveMinimum": -2.5, "maximum": 3.7})", -2.5, 3.7, true, false},
    };
    std::vector<std::string> literals;
    const std::string alphabet = "0123456789.-";
    std::function<void(std::string)> grow = [&](std::string s) {
        if (!s.empty()) literals.push_back(s);
        if (s.size() == 4) return;
        for (char c : alphabet) grow(s + c);
    };
    grow("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        auto compiled = factory.compile(GrammarSet::json_schema(c.schema));
        const bool integer = std::string(c.schema).find("integer") != std::string::npos;
        Matcher m(compiled);
        Pcre plain(integer ? "-?(0|[1-9][0-9]*)" : "-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
        for (const std::string& lit : literals) {
            if (!plain.full_match(lit)) continue;
            const double x = std::stod(lit);
            const bool want = (c.lo_strict ? x > c.lo : x >= c.lo) && (c.hi_strict ? x < c.hi : x <= c.hi);
            std::vector<TokenId> seq;
            for (char ch : lit) seq.push_back(*env_->token_with_bytes(std::string(1, ch)));
            bool ok = m.validate_tokens(seq) == seq.size();
            if (ok) {
                m.consume_tokens(seq);
                ok = m.is_accepting();
                m.rollback(seq.size());
            }
            EXPECT_EQ(ok, want) << lit;
        }
    }
}

TEST_F(JsonSchemaConstraint, RandomWalksGiveValidDocuments) {
    ParserFactory factory(env_);
    const char* schemas[] = {
        R"({"type": "object", "properties": {"name": {"type": "string", "maxLength": 4},
            "age": {"type": "integer", "minimum": 0, "maximum": 99},
            "tags": {"type": "array", "items": {"enum": ["x", "y"]}, "maxItems": 3}},
            "required": ["name"]})",
        R"({"$defs": {"node": {"type": "object", "properties": {"v": {"type": "boolean"},
              "next": {"anyOf": [{"$ref": "#/$defs/node"}, {"type": "null"}]}},
              "required": ["v", "next"], "additionalProperties": false}},
            "$ref": "#/$defs/node"})",
        R"({"type": "object", "properties": {"id": {"type": "string", "format": "date"}},
            "required": ["id"], "additionalProperties": {"type": "integer", "maximum": 5}})",
        R"({"anyOf": [{"type": "string", "pattern": "^a+$", "minLength": 2, "maxLength": 3},
                      {"type": "array", "prefixItems": [{"type": "null"}], "items": {"type": "number", "exclusiveMaximum": 0}}]})",
        R"({"allOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                      {"properties": {"b": {"const": "z"}}, "required": ["b"]}]})",
        R"({"type": "array", "items": {"type": "string", "format": "uuid"}, "minItems": 1, "maxItems": 1})",
        R"({})",
    };
    std::mt19937 rng(21);
    for (const char* text : schemas) {
        SCOPED_TRACE(text);
        const json schema = json::parse(text);
        Validator validator(schema);
        int finished = 0;
        for (int walk = 0; walk < 40; ++walk) {
            auto m = factory.create_matcher(GrammarSet::json_schema(text));
            testing::Walk w = testing::random_walk(*m, *env_, rng, 300, 0.5);
            if (!w.finished) continue;
            ++finished;
            const std::string tamed = tame_exponents(w.text);
            ASSERT_TRUE(json::accept(tamed)) << w.text;
            EXPECT_TRUE(validator.valid(json::parse(tamed), schema)) << w.text;
        }
        EXPECT_GT(finished, 5);
    }
}

TEST_F(JsonSchemaConstraint, UnsupportedOrMalformedSchemasAreRefused) {
    ParserFactory factory(env_);
    struct Case {
        const char* schema;
        const char* message;
    } cases[] = {
        {R"({"type": "object", "properties": {"a": {"not": {}}}})", "at #/properties/a: unsupported keyword \"not\""},
        {R"({"type": "string", "format": "color"})", "at #: unsupported format \"color\""},
        {R"({"$ref": "#/$defs/missing"})", "the reference \"#/$defs/missing\" points to nothing"},
        {R"({"$ref": "http://example.com/s.json"})", "only references within the schema are supported"},
        {R"({"type": "string", "pattern": "a(b"})", "at #/pattern: regular expression error at position 1"},
        {R"({"type": "strange"})", "unknown type \"strange\""},
        {R"({"type": "object", "properties": {"a": 1}})", "at #/properties/a: a schema must be an object or a boolean"},
        {R"({"type": "array", "minItems": -1})", "\"minItems\" must be a non-negative integer"},
        {R"({"type": "object", "uniqueItems": true})", "unsupported keyword \"uniqueItems\""},
        {R"({"type": "integer", "multipleOf": 2})", "unsupported keyword \"multipleOf\""},
        {R"({"type": "object", "properties": {"a": false}, "required": ["a"]})", "the grammar matches no string"},
        {R"({"type": "object", )", "JSON schema is not valid JSON"},
        {R"({"type": "number", "minimum": 5e555})", "JSON schema is not valid JSON"},
        {R"({"type": "array", "prefixItems": [true], "items": {"$ref": 7}})", "$ref must be a string"},
        {R"({"allOf": [{"type": "string", "pattern": "a"}, {"pattern": "b"}]})", "cannot combine two different \"pattern\""},
    };
    for (const Case& c : cases) {
        try {
            factory.compile(GrammarSet::json_schema(c.schema));
            ADD_FAILURE() << c.schema << " compiled";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.schema << "\n" << e.what();
        }
    }
}

}  // namespace
}  // namespace constraint
