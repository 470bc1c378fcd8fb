#pragma once
// The quantised Qwen2 (Qwen2.5) model read from GGUF files; its layers also
// carry the per-head query and key norms of "qwen3" files.
//
//   auto files = gguf::open_gguf_shards({path});
//   QuantizedQwen2Model m = quantized_qwen2_from_gguf({files.content, Device::cpu(), nullptr,
//                                                      AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_qwen2_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models::quantized_qwen {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;
using velto_nimbrel_quant::QuantMethodHandle;

struct Qwen2GgufParams {
    std::uint64_t embedding_length = 0;
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    float rms_norm_eps = 0;
    std::uint64_t context_length = 4096;
    float rope_freq_base = 10000.0f;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
};
// The metadata's prefix must be the file's architecture ("qwen2" or "qwen3").
Qwen2GgufParams read_qwen2_gguf_params(const utils::GgufMetadata& md);
// The nine values under the view's prefix, with no architecture check.
Qwen2GgufParams read_qwen_family_params(const utils::GgufMetadata& md);

// A mixture of experts over stacked quantised expert tensors [experts, out, in].
struct SparseMoeBlock {
    QuantMethodHandle router;
    tensor::QTensor experts_gate, experts_up, experts_down;
    std::size_t num_experts_per_tok = 0;
    bool norm_topk_prob = true;
    // x [b, s, h]: each row through its top experts (ties to the lower index).
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct QuantizedQwen2Layer : quantized_llama::GgufAttentionShape {
    QuantMethodHandle wq, wk, wv, wo;
    layers::RmsNorm attention_norm;
    QuantMethodHandle mlp_gate, mlp_down, mlp_up;
    layers::RmsNorm mlp_norm;
    std::optional<layers::RmsNorm> q_norm, k_norm;  // both or neither
    std::optional<SparseMoeBlock> moe;               // instead of the gated MLP
};

struct QuantizedQwen2Model : quantized_llama::GgufTextModelBase {
    std::vector<QuantizedQwen2Layer> layers;
};

QuantizedQwen2Model quantized_qwen2_from_gguf(GgufBuildInputs in);

// What sets the Qwen builders apart.
struct QwenLayerRules {
    bool read_biases = true;         // optional ".attn_{q,k,v}.bias"
    bool head_norms_required = false;  // else an optional pair
    std::uint64_t num_experts = 0;     // above 0: every layer's feed-forward is a SparseMoeBlock
    std::uint64_t experts_per_token = 0;
};
// The model from parameters already read, by the rules.
QuantizedQwen2Model build_qwen_family_model(GgufBuildInputs in, const Qwen2GgufParams& p, QwenLayerRules rules);

// input_ids [batch, seq]; one offset and one (start, length) span per sequence.
tensor::Tensor quantized_qwen2_forward(QuantizedQwen2Model& model, const tensor::Tensor& input_ids,
                                       const std::vector<std::size_t>& seqlen_offsets,
                                       std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                       const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_qwen
