// Tiny random Llama models. Weights are scaled so that the logits of the
// next token are well separated: a greedy decode is then stable under the
// rounding differences of independent implementations.

#include "tools/gguf_writer/tiny_models.hpp"

#include "tools/gguf_writer/gguf_writer.hpp"

#include "platform/tensor/tensor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <random>

namespace gguf_writer {
namespace {

using tensor::GgmlDType;
using tensor::GgufValue;
using tensor::GgufValueType;

constexpr std::uint32_t kVocab = 320;

tensor::Tensor normal(std::mt19937_64& g, std::size_t rows, std::size_t cols, float std) {
    std::normal_distribution<float> d(0.f, std);
    std::vector<float> v(rows * cols);
    for (auto& x : v) x = d(g);
    return tensor::from_vector(v, tensor::Shape{rows, cols});
}

tensor::Tensor norm_weight(std::mt19937_64& g, std::size_t n) {
    std::uniform_real_distribution<float> d(0.8f, 1.2f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return tensor::from_vector(v, tensor::Shape{n});
}

void add_vocabulary(GgufWriter& w) {
    std::vector<GgufValue> tokens, scores, types;
    auto add = [&](std::string text, float score, std::int32_t type) {
        tokens.emplace_back(std::move(text));
        scores.emplace_back(score);
        types.emplace_back(type);
    };
    add("<unk>", 0.f, 2);
    add("<s>", 0.f, 3);
    add("</s>", 0.f, 3);
    for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0.f, 6);
    for (std::uint32_t i = static_cast<std::uint32_t>(tokens.size()); i < kVocab; ++i)
        add(fmt::format("\u2581w{}", i), -static_cast<float>(i), 1);
    w.add("tokenizer.ggml.model", "llama");
    w.add("tokenizer.ggml.tokens", GgufValue::array(GgufValueType::String, std::move(tokens)));
    w.add("tokenizer.ggml.scores", GgufValue::array(GgufValueType::F32, std::move(scores)));
    w.add("tokenizer.ggml.token_type", GgufValue::array(GgufValueType::I32, std::move(types)));
    w.add("tokenizer.ggml.unknown_token_id", std::uint32_t{0});
    w.add("tokenizer.ggml.bos_token_id", std::uint32_t{1});
    w.add("tokenizer.ggml.eos_token_id", std::uint32_t{2});
    w.add("tokenizer.ggml.add_bos_token", false);
}

}  // namespace

void write_tiny_llama(const std::filesystem::path& path, const TinyLlamaOptions& o) {
    std::mt19937_64 g(o.seed);
    GgufWriter w;
    const std::uint32_t head_dim = o.embedding_length / o.heads;
    w.add("general.architecture", "llama");
    w.add("general.name", "tiny-llama");
    w.add("llama.context_length", std::uint32_t{128});
    w.add("llama.embedding_length", o.embedding_length);
    w.add("llama.block_count", o.layers);
    w.add("llama.feed_forward_length", o.feed_forward_length);
    w.add("llama.attention.head_count", o.heads);
    w.add("llama.attention.head_count_kv", o.kv_heads);
    w.add("llama.rope.dimension_count", head_dim);
    w.add("llama.rope.freq_base", 10000.f);
    w.add("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    w.add("llama.vocab_size", kVocab);
    add_vocabulary(w);

    const std::size_t e = o.embedding_length, f = o.feed_forward_length, kv = o.kv_heads * head_dim;
    const float proj = 1.f / std::sqrt(static_cast<float>(e));
    w.add_tensor("token_embd.weight", normal(g, kVocab, e, 1.f), o.embedding);
    for (std::uint32_t l = 0; l < o.layers; ++l) {
        const std::string p = fmt::format("blk.{}.", l);
        w.add_tensor(p + "attn_norm.weight", norm_weight(g, e), GgmlDType::F32);
        w.add_tensor(p + "attn_q.weight", normal(g, e, e, 2 * proj), o.matrices);
        w.add_tensor(p + "attn_k.weight", normal(g, kv, e, 2 * proj), o.matrices);
        w.add_tensor(p + "attn_v.weight", normal(g, kv, e, proj), o.matrices);
        w.add_tensor(p + "attn_output.weight", normal(g, e, e, proj), o.matrices);
        w.add_tensor(p + "ffn_norm.weight", norm_weight(g, e), GgmlDType::F32);
        w.add_tensor(p + "ffn_gate.weight", normal(g, f, e, proj), o.matrices);
        w.add_tensor(p + "ffn_up.weight", normal(g, f, e, proj), o.matrices);
        w.add_tensor(p + "ffn_down.weight", normal(g, e, f, 1.f / std::sqrt(static_cast<float>(f))), o.matrices);
    }
    w.add_tensor("output_norm.weight", norm_weight(g, e), GgmlDType::F32);
    w.add_tensor("output.weight", normal(g, kVocab, e, 0.5f), o.head);
    w.write(path);
}

}  // namespace gguf_writer
