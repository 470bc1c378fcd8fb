#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/topology/isq_names.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::topology {
namespace {

using velto_nimbrel_quant::IsqType;

std::string error_of(std::string_view yaml) {
    try {
        Topology::parse(yaml);
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(Topology, RefusalsNameTheKey) {
    struct Case {
        std::string yaml;
        std::string error;  // exact, or a prefix ending in "…"
    };
    const Case cases[] = {
        {"4-2: {}", "topology key `4-2`: Topology range end must be > start, got 2 <= 4"},
        {"3-3: {}", "topology key `3-3`: Topology range end must be > start, got 3 <= 3"},
        {"-3: {}", "topology key `-3`: cannot parse integer from empty string"},
        {"1-2-3: {}", "topology key `1-2-3`: invalid digit found in string"},
        {"+-4: {}", "topology key `+-4`: invalid digit found in string"},
        {"a: {}", "topology key `a`: invalid digit found in string"},
        {"0-99999999999999999999999: {}", "topology key `0-99999999999999999999999`: number too large to fit in target type"},
        {"0-2000000: {}", "topology key `0-2000000`: a topology covers at most 1048576 layers"},
        {"0-4: {device: CPU}",
         "topology key `0-4`: Device specifier must match regex ^(cpu|cuda\\[(\\d+)\\]|metal\\[(\\d+)\\])$. Examples: "
         "`cpu`, `cuda[ORD]`, `metal[ORD]`"},
        {"0-4: {device: 'cuda[0]'}", "topology key `0-4`: CUDA support not compiled"},
        {"0-4: {device: 'metal[1]'}", "topology key `0-4`: Metal support not compiled"},
        {"0-4: {device: 'cuda[99999999999999999999999]'}", "topology key `0-4`: number too large to fit in target type"},
        {"0-4: {isq: q9k}",
         "topology key `0-4`: ISQ type q9k unknown, choose one of `2`, `3`, `4`, `5`, `6`, `8`, `Q4_0`, `Q4_1`, `Q5_0`, "
         "`Q5_1`, `Q8_0`, `Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, `HQQ8`, `HQQ4`, `FP8`, `AFQ8`, `AFQ6`, "
         "`AFQ4`, `AFQ3`, `AFQ2`, `F8Q8`, `MXFP4`."},
        {"0-4: {isq: [q4k]}", "topology key `0-4`: `isq` must be a string"},
        {"0-4: 7", "topology key `0-4`: an entry must be a mapping with optional `isq` and `device`"},
        {"0-4: {}\n0-4: {}", "topology key `0-4`: the key is repeated"},
        {"/[/: {}", "topology key `/[/`: Invalid topology regex `[`: regex parse error in [ at offset 1: …"},
        {"[1, 2]", "topology: the top level must be a mapping of layer ranges"},
        {"0-4: {isq: q4k", "topology: …"},
    };
    for (const Case& c : cases) {
        const std::string got = error_of(c.yaml);
        if (c.error.ends_with("…"))
            EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << c.yaml << " gave " << got;
        else
            EXPECT_EQ(got, c.error) << c.yaml;
    }
}

TEST(Topology, LayersFollowTheRangesWithTheLargestEndWinning) {
    struct Case {
        std::string yaml;
        // Per layer: 0 absent, 1 present without settings, else the ISQ type + 2.
        std::vector<int> layers;
    };
    const int q4k = static_cast<int>(IsqType::Q4K) + 2, q8 = static_cast<int>(IsqType::Q8_0) + 2;
    const Case cases[] = {
        {"{}", {}},
        {"", {}},
        {"5: {}", {0, 0, 0, 0, 0, 1}},
        {"0-4: {}", {1, 1, 1, 1}},
        {"0-2: {isq: q4k}\n2-4: {isq: 8}", {q4k, q4k, q8, q8}},
        {"0-8: {isq: Q4K}\n2-4: {isq: Q8_0}", {q4k, q4k, q4k, q4k, q4k, q4k, q4k, q4k}},
        {"0-8: {isq: Q4K}\n4-8: {isq: Q8_0}", {q4k, q4k, q4k, q4k, q8, q8, q8, q8}},
        {"+1-+3: {isq: 4}", {0, q4k, q4k}},
    };
    for (const Case& c : cases) {
        const Topology t = Topology::parse(c.yaml);
        std::vector<int> got;
        for (const auto& l : t.layers) got.push_back(!l ? 0 : l->isq ? static_cast<int>(*l->isq) + 2 : 1);
        EXPECT_EQ(got, c.layers) << c.yaml;
    }
}

TEST(Topology, DevicesPatternsAndFiles) {
    const Topology t = Topology::parse("0-16: {isq: Q4K, device: cpu, other: 1}\n/attn\\.q_proj$/: {isq: Q8_0}\n");
    ASSERT_EQ(t.layers.size(), 16u);
    EXPECT_EQ(t.layers[15]->device, tensor::Device::cpu());
    ASSERT_EQ(t.patterns.size(), 1u);
    EXPECT_TRUE(t.patterns[0].regex.search("model.layers.0.self_attn.q_proj"));
    EXPECT_FALSE(t.patterns[0].regex.search("model.layers.0.self_attn.q_proj.bias"));
    EXPECT_EQ(t.patterns[0].isq, IsqType::Q8_0);
    EXPECT_FALSE(t.patterns[0].device);

    EXPECT_FALSE(Topology::from_path(std::nullopt));
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "t.yml", "2: {device: cpu}\n");
    EXPECT_EQ(Topology::from_path((dir / "t.yml").string())->layers.size(), 3u);
    EXPECT_THROW(Topology::from_path((dir / "missing.yml").string()), base::Error);
}

TEST(IsqNames, CaseAndBitCounts) {
    const std::pair<const char*, IsqType> cases[] = {
        {"q4k", IsqType::Q4K}, {"Q4K", IsqType::Q4K}, {"fp8", IsqType::F8E4M3}, {"2", IsqType::Q2K},
        {"8", IsqType::Q8_0},  {"HQQ4", IsqType::HQQ4}, {"mxfp4", IsqType::MXFP4},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_isq_type(text), want) << text;
    EXPECT_THROW(parse_isq_type("7"), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::topology
