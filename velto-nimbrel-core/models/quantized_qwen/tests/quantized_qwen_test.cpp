#include "velto-nimbrel-core/models/quantized_qwen/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/tests/tiny_text_model.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::quantized_qwen {
namespace {

using quantized_llama::AttentionImplementation;
using tensor::GgmlDType;
using tensor::GgufValue;
namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) { return tiny_text_model::temp_file("qqwen", name); }

tiny_text_model::Options qwen(std::uint64_t seed = 1) {
    tiny_text_model::Options o;
    o.arch = "qwen2";
    o.seed = seed;
    o.qkv_bias = true;
    return o;
}

QuantizedQwen2Model build(const fs::path& path, AttentionImplementation attn = AttentionImplementation::Eager) {
    return tiny_text_model::build_on_cpu(path, quantized_qwen2_from_gguf, attn);
}

TEST(QuantizedQwen2, GreedyTokensMatchNaiveReference) {
    struct Case {
        const char* name;
        tiny_text_model::Options o;
        float tolerance = 0.05f;  // of the largest prompt logit
    };
    std::vector<Case> cases;
    {
        auto o = qwen();
        o.matrices = o.embedding = o.head = GgmlDType::F32;
        cases.push_back({"f32 blocks, biases", o, 1e-5f});
        o.arch = "qwen3";
        o.qk_norm = true;
        o.tied = true;
        cases.push_back({"f32 blocks, head norms, tied", o, 1e-5f});
    }
    cases.push_back({"q8_0 untied, biases", qwen()});
    {
        auto o = qwen(2);
        o.matrices = GgmlDType::Q4K;
        o.embedding = GgmlDType::Q4K;
        o.head = GgmlDType::Q6K;
        o.tied = true;
        cases.push_back({"q4k/q6k tied, biases", o, 0.1f});
        o = qwen(3);
        o.qkv_bias = false;
        o.matrices = GgmlDType::Q4K;
        o.head = GgmlDType::Q6K;
        cases.push_back({"q4k untied, no biases", o, 0.1f});
        o = qwen(4);
        o.drop = {"blk.0.attn_k.bias", "blk.1.attn_q.bias"};
        cases.push_back({"some biases", o});
        o = qwen(5);
        o.arch = "qwen3";
        o.qkv_bias = false;
        o.qk_norm = true;
        o.tied = true;
        cases.push_back({"qwen3 head norms, tied", o});
    }
    const std::vector<std::uint32_t> p1{5, 77, 140, 9, 260}, p2{33, 2, 301, 64, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp_file(fmt::format("greedy{}.gguf", &c - cases.data()));
        tiny_text_model::write(path, c.o);
        const tiny_text_model::Reference ref(path);
        QuantizedQwen2Model m = build(path);
        auto forward = [&](const tensor::Tensor& ids, const auto& offsets, auto spans) {
            return quantized_qwen2_forward(m, ids, offsets, std::move(spans), std::nullopt);
        };
        tiny_text_model::expect_greedy_matches(forward, ref, {p1, p2}, 17, c.tolerance,
                                               c.o.matrices == GgmlDType::F32);
        EXPECT_EQ(m.cache->lock()->caches[1].current_seq_len(), p1.size() + 16);
    }
}

TEST(QuantizedQwen2, BuildRecord) {
    struct Case {
        const char* name;
        tiny_text_model::Options o;
        bool q_bias, k_bias, head_norms;
        std::size_t max_seq_len, head_dim;
    };
    std::vector<Case> cases;
    cases.push_back({"biases", qwen(), true, true, false, 128, 64});
    {
        auto o = qwen();
        o.drop = {"blk.0.attn_k.bias", "qwen2.context_length", "qwen2.rope.freq_base"};
        cases.push_back({"one bias missing, defaults", o, true, false, false, 4096, 64});
        o = qwen();
        o.qk_norm = true;
        o.drop = {"blk.0.attn_k_norm.weight"};
        cases.push_back({"query norm alone", o, true, true, false, 128, 64});
        o = qwen();
        o.arch = "qwen3";
        o.qk_norm = true;
        cases.push_back({"qwen3 with both norms", o, true, true, true, 128, 64});
        o = qwen();
        o.set = {{"qwen2.attention.key_length", GgufValue(std::uint32_t{64})}};
        cases.push_back({"key length equal to the quotient", o, true, true, false, 128, 64});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = temp_file("record.gguf");
        tiny_text_model::write(path, c.o);
        const QuantizedQwen2Model m = build(path);
        ASSERT_EQ(m.layers.size(), 2u);
        const auto& L = m.layers[0];
        auto bias_of = [](const velto_nimbrel_quant::QuantMethodHandle& h) {
            return dynamic_cast<const velto_nimbrel_quant::GgufMatMul&>(*h).bias().has_value();
        };
        EXPECT_EQ(bias_of(L.wq), c.q_bias);
        EXPECT_EQ(bias_of(L.wk), c.k_bias);
        EXPECT_FALSE(bias_of(L.wo));
        EXPECT_EQ(L.q_norm.has_value(), c.head_norms);
        EXPECT_EQ(L.k_norm.has_value(), c.head_norms);
        EXPECT_EQ(m.max_seq_len, c.max_seq_len);
        EXPECT_EQ(L.rotary->cos.dim(0), c.max_seq_len);
        EXPECT_EQ(L.head_dim, c.head_dim);
        EXPECT_EQ(m.layers[0].rotary, m.layers[1].rotary);
        EXPECT_EQ(L.attention_params.kv_groups, 2u);
    }
}

TEST(QuantizedQwen2, NoLayers) {
    auto o = qwen();
    o.layers = 0;
    o.set = {{"qwen2.block_count", GgufValue(std::uint32_t{0})}};
    const fs::path path = temp_file("no_layers.gguf");
    tiny_text_model::write(path, o);
    const tiny_text_model::Reference ref(path);
    QuantizedQwen2Model m = build(path);
    EXPECT_TRUE(m.layers.empty());
    EXPECT_TRUE(m.cache->lock()->caches.empty());
    const std::vector<std::uint32_t> ids{4, 9, 300};
    const auto logits =
        quantized_qwen2_forward(m, tensor::from_vector(ids, tensor::Shape{1, 3}), {0}, {{2, 1}}, std::nullopt);
    EXPECT_EQ(logits.dims(), (std::vector<std::size_t>{1, 1, 320}));
    const auto l = logits.flatten_all().to_vec<float>();
    const auto pick = static_cast<std::uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    tiny_text_model::expect_follows(ref, ids, {l}, {pick}, 0.05f);
}

TEST(QuantizedQwen2, RefusedFiles) {
    const std::vector<tiny_text_model::RefusalCase> cases = {
        {"other architecture", {{"general.architecture", GgufValue("llama")}}, {},
         "Expected `[\"qwen2\", \"qwen3\"]` architecture, got `llama`."},
        {"capitals", {{"general.architecture", GgufValue("Qwen2")}}, {},
         "Expected `[\"qwen2\", \"qwen3\"]` architecture, got `Qwen2`."},
        {"missing key", {}, {"qwen2.attention.layer_norm_rms_epsilon"}, "Tokenizer is missing required props"},
        {"mistyped key", {{"qwen2.block_count", GgufValue(std::uint64_t{2})}}, {}, "`qwen2.block_count`"},
        {"no heads", {{"qwen2.attention.head_count", GgufValue(std::uint32_t{0})}}, {}, "The attention head count is 0"},
        {"no kv heads", {{"qwen2.attention.head_count_kv", GgufValue(std::uint32_t{0})}}, {},
         "The attention KV head count is 0"},
        {"kv heads not dividing", {{"qwen2.attention.head_count_kv", GgufValue(std::uint32_t{3})}}, {},
         "The attention head count 4 is not a multiple of the KV head count 3"},
        {"only the value length", {{"qwen2.attention.value_length", GgufValue(std::uint32_t{32})}}, {},
         "Expected key_length == value_length, got 64 != 32"},
        {"missing tensor", {}, {"blk.1.attn_k.weight"}, "Cannot find tensor info for blk.1.attn_k.weight"},
        {"missing norm", {}, {"blk.0.ffn_norm.weight"}, "Cannot find tensor info for blk.0.ffn_norm.weight"},
        {"paged attention", {}, {}, "Paged attention requires the CUDA or Metal feature flags.", true},
    };
    tiny_text_model::expect_refusals("qqwen", qwen(), cases, [](const fs::path& p, bool paged) {
        build(p, paged ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager);
    });
}

TEST(QuantizedQwen2, CacheBoundEndsThePassAndFreesTheLock) {
    auto o = qwen();
    o.set = {{"qwen2.context_length", GgufValue(std::uint32_t{6})}};
    const fs::path path = temp_file("bound.gguf");
    tiny_text_model::write(path, o);
    QuantizedQwen2Model m = build(path);
    const std::vector<std::uint32_t> ids{1, 2, 3, 4, 5, 6, 7};
    EXPECT_THROW(quantized_qwen2_forward(m, tensor::from_vector(ids, tensor::Shape{1, 7}), {0}, {{6, 1}}, std::nullopt),
                 base::Error);
    EXPECT_TRUE(m.cache->try_lock().has_value());
}


TEST(QuantizedQwen2, GreedyTokensMatchLlamaCpp) {
    tiny_text_model::expect_block_types_like_llama_cpp("qqwen", qwen(), [](const fs::path& f) { return build(f); },
                                                       quantized_qwen2_forward);
}

}  // namespace
}  // namespace velto_nimbrel_core::models::quantized_qwen
