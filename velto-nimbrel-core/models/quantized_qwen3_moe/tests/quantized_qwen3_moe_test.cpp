#include "velto-nimbrel-core/models/quantized_qwen3_moe/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_qwen3_moe {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgmlDType;
using tensor::GgufValue;
namespace fs = std::filesystem;

tiny_text_model::Options moe(std::uint32_t experts = 4, std::uint32_t used = 2) {
    tiny_text_model::Options o;
    o.arch = "qwen3moe";
    o.qk_norm = true;
    o.experts = experts;
    o.experts_used = used;
    o.ffn = 256;
    return o;
}

QuantizedQwen3MoeModel build(const fs::path& path, bool paged = false) {
    return tiny_text_model::build_on_cpu(path, quantized_qwen3_moe_from_gguf,
                                         paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
}

TEST(QuantizedQwen3Moe, GreedyTokensMatchNaiveReference) {
    auto cases = tiny_text_model::block_type_cases(moe());
    cases.erase(cases.begin());  // experts must be block-quantised
    auto o = moe(4, 1);
    o.seed = 5;
    cases.push_back({"one expert per token", o});
    o = moe(4, 4);
    o.seed = 6;
    cases.push_back({"every expert", o});
    o = moe();
    o.arch = "qwen3";  // expert keys under the qwen3 prefix
    o.seed = 8;
    cases.push_back({"qwen3 prefix", o});
    tiny_text_model::expect_cases_follow_reference("qq3moe", cases, [](const fs::path& p) { return build(p); },
                                                   quantized_qwen3_moe_forward);
}

TEST(QuantizedQwen3Moe, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp(
        "qq3moe", moe(), [](const fs::path& p) { return build(p); }, quantized_qwen3_moe_forward);
}

TEST(QuantizedQwen3Moe, TiesGoToTheLowerExpert) {
    // Two experts with one router row duplicated: equal probabilities, and the
    // first expert's output alone must come out for every row.
    auto o = moe(2, 1);
    o.layers = 1;
    const fs::path path = tiny_text_model::temp_file("qq3moe", "tie.gguf");
    tiny_text_model::write(path, o);
    QuantizedQwen3MoeModel m = build(path);
    auto& block = *m.layers[0].moe;
    const tensor::Tensor router = tensor::from_vector(std::vector<float>(2 * 256, 0.01f), tensor::Shape{2, 256});
    block.router = velto_nimbrel_quant::GgufMatMul::create(tensor::QTensor::quantize(router, GgmlDType::F32));
    std::mt19937_64 g(3);
    const tensor::Tensor x = tiny_text_model::normal(g, {1, 3, 256}, 1.f);
    const auto got = block.forward(x).to_vec<float>();
    auto first = block;
    first.experts_gate = tensor::QTensor::quantize(block.experts_gate.dequantize().narrow(0, 0, 1).contiguous(),
                                                   block.experts_gate.dtype());
    first.experts_up = tensor::QTensor::quantize(block.experts_up.dequantize().narrow(0, 0, 1).contiguous(),
                                                 block.experts_up.dtype());
    first.experts_down = tensor::QTensor::quantize(block.experts_down.dequantize().narrow(0, 0, 1).contiguous(),
                                                   block.experts_down.dtype());
    first.router = velto_nimbrel_quant::GgufMatMul::create(
        tensor::QTensor::quantize(router.narrow(0, 0, 1).contiguous(), GgmlDType::F32));
    const auto want = first.forward(x).to_vec<float>();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f * (1 + std::abs(want[i])));
}

TEST(QuantizedQwen3Moe, DenseWithoutExpertsAndRecord) {
    auto o = moe(0, 0);
    o.set = {{"qwen3moe.expert_count", GgufValue(std::uint32_t{0})},
             {"qwen3moe.expert_used_count", GgufValue(std::uint32_t{0})},
             {"qwen3moe.expert_feed_forward_length", GgufValue(std::uint32_t{256})}};
    o.drop = {"qwen3moe.context_length"};
    const fs::path path = tiny_text_model::temp_file("qq3moe", "dense.gguf");
    tiny_text_model::write(path, o);
    const auto m = build(path);
    EXPECT_FALSE(m.layers[0].moe.has_value());
    EXPECT_TRUE(m.layers[0].mlp_gate);
    EXPECT_EQ(m.max_seq_len, 4096u);
}

TEST(QuantizedQwen3Moe, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"qwen2", {{"general.architecture", GgufValue("qwen2")}}, {}, "Expected `qwen3` architecture, got `qwen2`."},
        {"no expert length", {}, {"qwen3moe.expert_feed_forward_length"}, "qwen3moe.expert_feed_forward_length"},
        {"no heads", {{"qwen3moe.attention.head_count", GgufValue(std::uint32_t{0})}}, {},
         "The attention head count is 0"},
        {"more per token than experts", {{"qwen3moe.expert_used_count", GgufValue(std::uint32_t{5})}}, {},
         "5 experts per token asked of 4 experts"},
        {"only the key length", {{"qwen3moe.attention.key_length", GgufValue(std::uint32_t{128})}}, {},
         "Expected key_length == value_length, got 128 != 64"},
        {"no query norm", {}, {"blk.0.attn_q_norm.weight"}, "Cannot find tensor info for blk.0.attn_q_norm.weight"},
        {"no stacked up", {}, {"blk.1.ffn_up_exps.weight"}, "Cannot find tensor info for blk.1.ffn_up_exps.weight"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qq3moe", moe(), cases, [](const fs::path& p, bool paged) { build(p, paged); });

    // Experts in plain storage are refused at build, not at the first step.
    auto o = moe();
    o.matrices = GgmlDType::F32;
    const fs::path path = tiny_text_model::temp_file("qq3moe", "plain.gguf");
    tiny_text_model::write(path, o);
    try {
        build(path);
        ADD_FAILURE() << "built";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("experts in plain storage are not supported"), std::string::npos);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_qwen3_moe
