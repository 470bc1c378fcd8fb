#include "velto-nimbrel-core/models/quantized_phi3/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_phi3 {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgufValue;
namespace fs = std::filesystem;

tiny_text_model::Options phi3() {
    tiny_text_model::Options o;
    o.arch = "phi3";
    return o;
}

QuantizedPhi3Model build(const fs::path& path, bool paged = false) {
    return tiny_text_model::build_on_cpu(path, quantized_phi3_from_gguf,
                                         paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
}

TEST(QuantizedPhi3, GreedyTokensMatchNaiveReference) {
    tiny_text_model::expect_cases_follow_reference("qphi3", tiny_text_model::block_type_cases(phi3(), false),
                                                   [](const fs::path& p) { return build(p); }, quantized_phi3_forward);
}

TEST(QuantizedPhi3, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp(
        "qphi3", phi3(), [](const fs::path& p) { return build(p); }, quantized_phi3_forward, false);
}

TEST(QuantizedPhi3, RecordAndWindow) {
    const fs::path path = tiny_text_model::temp_file("qphi3", "record.gguf");
    tiny_text_model::write(path, phi3());
    const QuantizedPhi3Model m = build(path);
    ASSERT_EQ(m.layers.size(), 2u);
    EXPECT_EQ(m.max_seq_len, 128u);
    EXPECT_EQ(m.layers[0].attention_params.sliding_window, 128u);
    EXPECT_EQ(m.layers[0].attention_params.kv_groups, 2u);
    EXPECT_EQ(m.layers[0].i_size, 512u);
    EXPECT_EQ(m.layers[0].rotary, m.layers[1].rotary);
    EXPECT_TRUE(m.last_position_only);
}

TEST(QuantizedPhi3, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"phi2", {{"general.architecture", GgufValue("phi2")}}, {}, "Expected `phi3` architecture, got `phi2`."},
        {"capitals", {{"general.architecture", GgufValue("Phi3")}}, {}, "Expected `phi3` architecture, got `Phi3`."},
        {"context length as u64", {{"phi3.context_length", GgufValue(std::uint64_t{128})}}, {}, "phi3.context_length"},
        {"no feed-forward length", {}, {"phi3.feed_forward_length"}, "Tokenizer is missing required props"},
        {"no heads", {{"phi3.attention.head_count", GgufValue(std::uint32_t{0})}}, {}, "The attention head count is 0"},
        {"no kv heads", {{"phi3.attention.head_count_kv", GgufValue(std::uint32_t{0})}}, {},
         "The attention KV head count is 0"},
        {"tied", {}, {"output.weight"}, "Cannot find tensor info for output.weight"},
        {"no fused gate-up", {}, {"blk.1.ffn_up.weight"}, "Cannot find tensor info for blk.1.ffn_up.weight"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qphi3", phi3(), cases, [](const fs::path& p, bool paged) { build(p, paged); });
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_phi3
