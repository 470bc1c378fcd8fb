// The value tree: number classes, ordered objects with replacement in place,
// large objects, typed access.

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using Type = json::Value::Type;

TEST(Value, NumberClassesFromText) {
    const struct {
        const char* text;
        Type type;
    } cases[] = {
        {"0", Type::Unsigned},
        {"18446744073709551615", Type::Unsigned},
        {"18446744073709551616", Type::Float},
        {"-1", Type::Signed},
        {"-9223372036854775808", Type::Signed},
        {"-9223372036854775809", Type::Float},
        {"-0", Type::Float},
        {"1.0", Type::Float},
        {"1e2", Type::Float},
        {"1E-2", Type::Float},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).type(), c.type) << c.text;
    EXPECT_EQ(json::parse("-9223372036854775808").as_i64(), INT64_MIN);
    EXPECT_TRUE(std::signbit(json::parse("-0").as_f64()));
    EXPECT_EQ(json::parse("1e-400").as_f64(), 0.0);
    EXPECT_EQ(json::parse("12345678901234567890123").as_f64(), 1.2345678901234568e22);
}

TEST(Value, ConstructionKeepsClasses) {
    EXPECT_EQ(json::Value(5).type(), Type::Unsigned);
    EXPECT_EQ(json::Value(-5).type(), Type::Signed);
    EXPECT_EQ(json::Value(std::int64_t{-5}).as_i64(), -5);
    EXPECT_EQ(json::Value(5u).as_u64(), 5u);
    EXPECT_EQ(json::Value(2.0).type(), Type::Float);
    EXPECT_EQ(json::Value("s").as_string(), "s");
    EXPECT_EQ(json::Value(std::string_view("s")), json::Value("s"));
    EXPECT_NE(json::Value(1), json::Value(1.0));
    EXPECT_THROW(json::Value("s").as_u64(), base::Panic);
    EXPECT_THROW(json::Value(-1).as_u64(), base::Panic);
}

TEST(Value, ObjectsKeepOrderAndReplaceInPlace) {
    json::Value v = json::parse(R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]}})");
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at_index(0).first, "b");
    EXPECT_EQ(o.at_index(0).second, json::Value(3));
    EXPECT_EQ(o.at_index(1).first, "a");
    EXPECT_EQ(*v["c"].find("x"), json::Value::array({2}));
    EXPECT_EQ(v.find("nope"), nullptr);
    EXPECT_TRUE(v.as_object().erase("b"));
    EXPECT_EQ(json::write(v), R"({"a":2,"c":{"x":[2]}})");
    json::Value n;
    n["k"] = 1;
    n["k"] = 2;
    n["j"].push_back("x");
    EXPECT_EQ(json::write(n), R"({"k":2,"j":["x"]})");
}

TEST(Value, LargeObjectsIndexKeys) {
    std::string text = "{";
    for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k7\":-7}";
    const json::Value v = json::parse(text);
    ASSERT_EQ(v.size(), 20000u);
    EXPECT_EQ(*v.find("k7"), json::Value(-7));
    EXPECT_EQ(*v.find("k19999"), json::Value(19999));
    EXPECT_EQ(v.as_object().at_index(7).first, "k7");
    json::Value copy = v;
    EXPECT_EQ(*copy.find("k12345"), json::Value(12345));
    copy.as_object().erase("k12345");
    EXPECT_EQ(copy.find("k12345"), nullptr);
    EXPECT_EQ(*copy.find("k12346"), json::Value(12346));
    // Appended repeats stay apart; lookups find the first.
    json::Object o;
    for (int i = 0; i < 40; ++i) o.append("dup", i);
    EXPECT_EQ(o.size(), 40u);
    EXPECT_EQ(*o.find("dup"), json::Value(0));
}

TEST(Value, ParseEntries) {
    std::istringstream in(" [1, {\"a\": null}] \n");
    EXPECT_EQ(json::write(json::parse_stream(in)), R"([1,{"a":null}])");
    try {
        json::parse("[1] 2");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.message(), "trailing characters");
        EXPECT_EQ(e.line(), 1u);
        EXPECT_EQ(e.column(), 5u);
    }
}

}  // namespace
