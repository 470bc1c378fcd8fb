#include "velto-nimbrel-core/models/quantized_qwen3/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_qwen3 {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgmlDType;
using tensor::GgufValue;
namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) { return tiny_text_model::temp_file("qqwen3", name); }

tiny_text_model::Options qwen3(std::uint64_t seed = 1) {
    tiny_text_model::Options o;
    o.arch = "qwen3";
    o.seed = seed;
    o.qk_norm = true;
    return o;
}

QuantizedQwen3Model build(const fs::path& path, AttentionImplementation attn = AttentionImplementation::Eager) {
    return tiny_text_model::build_on_cpu(path, quantized_qwen3_from_gguf, attn);
}

TEST(QuantizedQwen3, GreedyTokensMatchNaiveReference) {
    auto cases = tiny_text_model::block_type_cases(qwen3());
    auto o = cases[0].o;
    o.head_dim = 128;  // h·d = 512 beside a hidden size of 256
    cases.push_back({"f32 blocks, wide heads", o, 1e-5f});
    tiny_text_model::expect_cases_follow_reference("qqwen3", cases, [](const fs::path& p) { return build(p); },
                                                   quantized_qwen3_forward);
}

TEST(QuantizedQwen3, BiasesIgnoredAndRecord) {
    auto o = qwen3();
    o.qkv_bias = true;
    o.heads = 8;
    o.kv_heads = 2;
    o.set = {{"qwen3.context_length", GgufValue(128.0f)}};  // not an integer: the default
    const fs::path path = temp_file("record.gguf");
    tiny_text_model::write(path, o);
    const QuantizedQwen3Model m = build(path);
    ASSERT_EQ(m.layers.size(), 2u);
    const auto& L = m.layers[0];
    EXPECT_FALSE(dynamic_cast<const velto_nimbrel_quant::GgufMatMul&>(*L.wq).bias().has_value());
    EXPECT_TRUE(L.q_norm && L.k_norm);
    EXPECT_EQ(L.attention_params.kv_groups, 4u);
    EXPECT_EQ(L.head_dim, 32u);
    EXPECT_EQ(m.max_seq_len, 4096u);
}

TEST(QuantizedQwen3, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"qwen2", {{"general.architecture", GgufValue("qwen2")}}, {}, "Expected `qwen3` architecture, got `qwen2`."},
        {"capitals", {{"general.architecture", GgufValue("Qwen3")}}, {}, "Expected `qwen3` architecture, got `Qwen3`."},
        {"missing key", {}, {"qwen3.attention.head_count_kv"}, "Tokenizer is missing required props"},
        {"no heads", {{"qwen3.attention.head_count", GgufValue(std::uint32_t{0})}}, {}, "The attention head count is 0"},
        {"kv heads not dividing", {{"qwen3.attention.head_count_kv", GgufValue(std::uint32_t{3})}}, {},
         "The attention head count 4 is not a multiple of the KV head count 3"},
        {"only the key length", {{"qwen3.attention.key_length", GgufValue(std::uint32_t{128})}}, {},
         "Expected key_length == value_length, got 128 != 64"},
        {"query norm missing", {}, {"blk.1.attn_q_norm.weight"}, "Cannot find tensor info for blk.1.attn_q_norm.weight"},
        {"key norm missing", {}, {"blk.0.attn_k_norm.weight"}, "Cannot find tensor info for blk.0.attn_k_norm.weight"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qqwen3", qwen3(), cases, [](const fs::path& p, bool paged) {
        build(p, paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
    });
}

TEST(QuantizedQwen3, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp("qqwen3", qwen3(), [](const fs::path& f) { return build(f); },
                                                       quantized_qwen3_forward);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_qwen3
