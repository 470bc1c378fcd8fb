// The ordered writer: float forms, escapes, member order, pretty layout, and
// round trips through the reader (with nlohmann-json as an independent reader).

#include "platform/json/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace {

std::size_t significant_digits(std::string_view s) {
    std::string d;
    for (const char c : s.substr(0, s.find('e')))
        if (c >= '0' && c <= '9') d.push_back(c);
    const auto first = d.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    const auto last = d.find_last_not_of('0');
    return last - first + 1;
}

TEST(Writer, Floats) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {215, "215.0"},
        {-215, "-215.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_float(c.v), c.text) << c.v;
        EXPECT_EQ(json::write(json::Value::from_float(c.v)), c.text);
    }
    EXPECT_EQ(json::write(json::Value::array({1, -1, 215.0, 2.5f})), "[1,-1,215.0,2.5]");
}

TEST(Writer, Floats32) {
    const struct {
        float v;
        const char* text;
    } cases[] = {{0.1f, "0.1"}, {215.0f, "215.0"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
                 {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"}};
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        w.f32(c.v);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Writer, FloatsReadBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        double v;
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = json::format_float(v);
        const json::Value back = json::parse(text);
        ASSERT_EQ(back.type(), json::Value::Type::Float) << text;
        ASSERT_EQ(std::memcmp(&v, &static_cast<const double&>(back.as_f64()), sizeof v), 0) << text;
        // As few significant digits as the shortest form there is.
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(buf, r.ptr - buf))) << text;
        ASSERT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
    }
}

TEST(Writer, Strings) {
    EXPECT_EQ(json::quote("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(json::quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    EXPECT_EQ(json::quote(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
    EXPECT_EQ(json::quote("\xC3\xA9\xF0\x9F\x98\x80 <>&'"), "\"\xC3\xA9\xF0\x9F\x98\x80 <>&'\"");
    // Every byte below 0x80 round-trips through our reader and nlohmann's.
    std::string all;
    for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
    const std::string q = json::quote(all);
    EXPECT_EQ(json::parse(q).as_string(), all);
    EXPECT_EQ(nlohmann::json::parse(q).get<std::string>(), all);
}

TEST(Writer, MemberOrderAndReplacement) {
    json::Value v = json::Value::object({{"z", 1}, {"a", 2}, {"m", 3}});
    v["a"] = "two";
    v["b"] = json::Value::array({true, nullptr});
    EXPECT_EQ(json::write(v), R"({"z":1,"a":"two","m":3,"b":[true,null]})");
    EXPECT_EQ(json::write(json::parse(R"({"z":1,"a":2,"z":3})")), R"({"z":3,"a":2})");
}

TEST(Writer, Pretty) {
    const json::Value v = json::parse(R"({"b":1,"a":[1,2],"e":[],"o":{},"n":{"x":null}})");
    EXPECT_EQ(json::write(v, {.indent = 2}),
              "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": [],\n  \"o\": {},\n"
              "  \"n\": {\n    \"x\": null\n  }\n}");
    EXPECT_EQ(json::write(json::parse("[1,[2]]"), {.indent = 0}), "[\n1,\n[\n2\n]\n]");
    EXPECT_EQ(json::write(json::Value::array()), "[]");
}

TEST(Writer, RandomTreesRoundTrip) {
    std::mt19937 rng(11);
    std::function<json::Value(int)> make = [&](int depth) -> json::Value {
        switch (rng() % (depth > 4 ? 6 : 8)) {
        case 0: return nullptr;
        case 1: return rng() % 2 == 0;
        case 2: return static_cast<unsigned long long>(rng()) * 1000003ull;
        case 3: return -static_cast<long long>(rng() % 100000) - 1;
        case 4: return json::Value::from_float(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100));
        case 5: {
            std::string s;
            for (unsigned n = rng() % 8; n > 0; --n) s.push_back(static_cast<char>(rng() % 128));
            return s;
        }
        case 6: {
            json::Value a = json::Value::array();
            for (unsigned n = rng() % 5; n > 0; --n) a.push_back(make(depth + 1));
            return a;
        }
        default: {
            json::Value o = json::Value::object();
            for (unsigned n = rng() % 5; n > 0; --n) o[std::string(1, static_cast<char>('a' + rng() % 6))] = make(depth + 1);
            return o;
        }
        }
    };
    for (int i = 0; i < 300; ++i) {
        const json::Value v = make(0);
        const std::string text = json::write(v);
        EXPECT_EQ(json::parse(text), v) << text;
        // nlohmann's ordered reader sees the same document and writes it back
        // in the same member order.
        const auto n = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(json::parse(n.dump()), v) << text;
        EXPECT_EQ(json::write(json::parse(text)), text);
    }
}

}  // namespace
