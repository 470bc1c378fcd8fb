#include "velto-nimbrel-core/matformer/matformer.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::matformer {
namespace {

using U = std::vector<std::uint64_t>;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(Matformer, CellSyntax) {
    EXPECT_EQ(parse_ffn_hidden_dims("[2_048 * 4, 8_192,16384]"), (U{8192, 8192, 16384}));
    EXPECT_EQ(parse_ffn_hidden_dims(" [+8192] "), (U{8192}));
    EXPECT_EQ(parse_layers_skipped(" [ 20, 21 ,22 ] "), (U{20, 21, 22}));
    const std::pair<std::function<void()>, const char*> refusals[] = {
        {[] { parse_ffn_hidden_dims("[4 * 2_048]"); },
         "Failed to evaluate expression: 4 * 2_048: Failed to parse right operand:  2_048: invalid digit found in string"},
        {[] { parse_ffn_hidden_dims("[2 * 3 * 4]"); },
         "Failed to evaluate expression: 2 * 3 * 4: Invalid multiplication expression: 2 * 3 * 4"},
        {[] { parse_ffn_hidden_dims("[2 + 3]"); }, "Failed to evaluate expression: 2 + 3: Unsupported expression format: 2 + 3"},
        {[] { parse_ffn_hidden_dims("[8192,]"); }, "Failed to evaluate expression: : Unsupported expression format: "},
        {[] { parse_ffn_hidden_dims("8192"); }, "FFN hidden dims must be enclosed in brackets"},
        {[] { parse_layers_skipped("20, 21"); }, "Layers skipped must be enclosed in brackets"},
        {[] { parse_layers_skipped("   "); }, "Layers skipped must be enclosed in brackets"},
        {[] { parse_layers_skipped("[ ]"); }, "Failed to parse layer number:  : cannot parse integer from empty string"},
        {[] { parse_layers_skipped("[1_0]"); }, "Failed to parse layer number: 1_0: invalid digit found in string"},
    };
    for (const auto& [f, message] : refusals) EXPECT_EQ(error_of(f), message);
}

TEST(Matformer, ReadsTheFileAndRefusesBadRowsByName) {
    pv_testing::TempDir dir;
    const auto file = dir / "slices.csv";
    pv_testing::write_text(file,
                           "MMLU PT accuracy,name,# Layers,# Effective Params (B),FFN Hidden Dims,Layers Skipped,extra\n"
                           "62.3,E2B,30,1.91,\"[2_048 * 4, 8192]\",\"[20, 21]\",x\n"
                           ",E4B,35,3.98,[16384],,y\n"
                           "1,E2B,30,2.5,[4096],,z\n");
    const auto table = read_matformer_slicing_csv(file);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("E2B").ffn_hidden_dims, (U{4096}));  // the later row wins
    EXPECT_DOUBLE_EQ(table.at("E2B").effective_params, 2.5);
    EXPECT_FALSE(table.at("E4B").layers_skipped);
    pv_testing::write_text(file, "name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims,Layers Skipped\n"
                                 "A,30,1.9,,\"[8192]\",\"[20, 21]\"\n");
    EXPECT_EQ(read_matformer_slicing_csv(file).at("A").layers_skipped, (U{20, 21}));
    struct Bad {
        const char* text;
        const char* starts;
    };
    const Bad bad[] = {
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy\nA,1,2,3\n", "Failed to parse CSV record (line 2): missing field"},
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims\nA,1,2,3\n", "Failed to parse CSV record (line 2): found record with 4 fields"},
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims\nA,-1,2,3,[1]\n", "Failed to parse CSV record (line 2)"},
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims\nA,1,x,3,[1]\n", "Failed to parse CSV record (line 2)"},
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims\nA,1,2,3,[1]\nB,1,2,3,\n",
         "Failed to parse FFN hidden dims for B: FFN hidden dims must be enclosed in brackets"},
        {"name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims,Layers Skipped\nC,1,2,3,[1],\"20, 21\"\n",
         "Failed to parse layers skipped for C: Layers skipped must be enclosed in brackets"},
    };
    for (const auto& b : bad) {
        pv_testing::write_text(file, b.text);
        const std::string e = error_of([&] { read_matformer_slicing_csv(file); });
        EXPECT_EQ(e.rfind(b.starts, 0), 0u) << e;
    }
    pv_testing::write_text(file, "name,# Layers,# Effective Params (B),MMLU PT accuracy,FFN Hidden Dims\n");
    EXPECT_TRUE(read_matformer_slicing_csv(file).empty());
    EXPECT_EQ(error_of([&] { read_matformer_slicing_csv(dir / "missing.csv"); })
                  .rfind("Failed to open matformer config file: \"", 0),
              0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::matformer
