#include "velto-nimbrel-core/models/quantized_phi2/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_phi2 {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgufValue;
namespace fs = std::filesystem;

tiny_text_model::Options phi2() {
    tiny_text_model::Options o;
    o.arch = "phi2";
    o.kv_heads = o.heads;
    return o;
}

QuantizedPhi2Model build(const fs::path& path, bool paged = false) {
    return tiny_text_model::build_on_cpu(path, quantized_phi2_from_gguf,
                                         paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
}

TEST(QuantizedPhi2, GreedyTokensMatchNaiveReference) {
    auto cases = tiny_text_model::block_type_cases(phi2(), false);
    auto o = phi2();
    o.kv_heads = 2;  // grouped heads in the fused projection
    o.seed = 9;
    cases.push_back({"q8_0 grouped heads", o});
    tiny_text_model::expect_cases_follow_reference("qphi2", cases, [](const fs::path& p) { return build(p); },
                                                   quantized_phi2_forward);
}

TEST(QuantizedPhi2, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp(
        "qphi2", phi2(), [](const fs::path& p) { return build(p); }, quantized_phi2_forward, false);
}

TEST(QuantizedPhi2, RecordAndContextLength) {
    const fs::path path = tiny_text_model::temp_file("qphi2", "record.gguf");
    auto o = phi2();
    o.set = {{"phi2.context_length", GgufValue(std::int32_t{128})}};  // signed: the default
    tiny_text_model::write(path, o);
    const QuantizedPhi2Model m = build(path);
    ASSERT_EQ(m.layers.size(), 2u);
    EXPECT_EQ(m.max_seq_len, 4096u);
    EXPECT_EQ(m.layers[0].rot_dim, 32u);
    EXPECT_EQ(m.layers[0].head_dim, 64u);
    EXPECT_EQ(m.layers[0].rotary->cos.dim(1), 16u);  // the rotated half of 32 features
    EXPECT_EQ(m.layers[0].rotary, m.layers[1].rotary);
    EXPECT_TRUE(m.layer_norm.has_value());
}

TEST(QuantizedPhi2, RefusedFiles) {
    auto base = phi2();
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"phi3", {{"general.architecture", GgufValue("phi3")}}, {}, "Expected `phi2` architecture, got `phi3`."},
        {"only the plain epsilon", {}, {"phi2.attention.layer_norm_rms_epsilon"}, "Tokenizer is missing required props"},
        {"no context length", {}, {"phi2.context_length"}, "Tokenizer is missing required props"},
        {"no heads", {{"phi2.attention.head_count", GgufValue(std::uint32_t{0})}}, {}, "The attention head count is 0"},
        {"kv heads not dividing", {{"phi2.attention.head_count_kv", GgufValue(std::uint32_t{3})}}, {},
         "The attention head count 4 is not a multiple of the KV head count 3"},
        {"no output bias", {}, {"output.bias"}, "Cannot find tensor info for output.bias"},
        {"tied", {}, {"output.weight"}, "Cannot find tensor info for output.weight"},
        {"no fused bias", {}, {"blk.1.attn_qkv.bias"}, "Cannot find tensor info for blk.1.attn_qkv.bias"},
        {"no norm bias", {}, {"blk.0.attn_norm.bias"}, "Cannot find tensor info for blk.0.attn_norm.bias"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qphi2", base, cases, [](const fs::path& p, bool paged) { build(p, paged); });
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_phi2
