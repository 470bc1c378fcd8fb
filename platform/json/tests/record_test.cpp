#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace demo {
enum class LayerType { Attention, Mamba };
const json::Enum<LayerType>& json_description(const LayerType*) {
    static const json::Enum<LayerType> e("LayerType", {
        {LayerType::Attention, {"attention"}},
        {LayerType::Mamba, {"mamba"}},
    });
    return e;
}
struct Inner {
    std::string name;
    std::uint32_t n = 0;
};
const json::Record<Inner>& json_description(const Inner*) {
    static const json::Record<Inner> r("Inner", {
        json::field("name", &Inner::name),
        json::field("n", &Inner::n).or_default(7u),
    });
    return r;
}
struct Outer {
    std::uint64_t a = 0;
    std::optional<double> b;
    std::vector<Inner> inners;
    LayerType kind = LayerType::Attention;
    std::map<std::string, int> m;
    std::array<int, 2> arr{};
};
const json::Record<Outer>& json_description(const Outer*) {
    static const json::Record<Outer> r("Outer", {
        json::field("a", &Outer::a),
        json::field("b", &Outer::b),
        json::field("inners", &Outer::inners).or_default(),
        json::field("kind", &Outer::kind).or_default(LayerType::Mamba),
        json::field("m", &Outer::m).or_default(),
        json::field("arr", &Outer::arr).or_default(),
    });
    return r;
}
}  // namespace demo

TEST(Smoke, Reads) {
    auto o = json::read<demo::Outer>(R"({"a": 5, "inners": [{"name": "x"}], "kind": "attention"})");
    EXPECT_EQ(o.a, 5u);
    EXPECT_FALSE(o.b);
    ASSERT_EQ(o.inners.size(), 1u);
    EXPECT_EQ(o.inners[0].n, 7u);
    EXPECT_EQ(json::write(json::kind<demo::Outer>(), o),
              R"({"a":5,"b":null,"inners":[{"name":"x","n":7}],"kind":"attention","m":{},"arr":[0,0]})");
    try {
        json::read<demo::Outer>("{\n  \"b\": 1\n}");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_STREQ(e.what(), "missing field `a` at line 3 column 0");
    }
}
