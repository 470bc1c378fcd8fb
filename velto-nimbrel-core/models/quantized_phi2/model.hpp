#pragma once
// The quantised Phi-2 model read from GGUF files: layer norms with bias, one
// fused query-key-value projection, rotation of the first rope.dimension_count
// features of each head, attention and feed-forward side by side on one norm.
//
//   QuantizedPhi2Model m = quantized_phi2_from_gguf({files.content, Device::cpu(), nullptr,
//                                                    AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_phi2_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models::quantized_phi2 {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;
using velto_nimbrel_quant::QuantMethodHandle;

struct Phi2GgufProps {
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    std::uint64_t embedding_length = 0;
    std::uint64_t rot_dim = 0;
    double ln_eps = 0;
    std::uint64_t max_seq_len = 4096;
};
// Under the prefix "phi2"; the architecture must be "phi2".
Phi2GgufProps read_phi2_gguf_params(const utils::GgufMetadata& md);

struct Phi2Layer : quantized_llama::GgufAttentionShape {
    layers::LayerNorm attn_norm;
    QuantMethodHandle attn_qkv, attn_output;
    QuantMethodHandle fc1, fc2;
    std::size_t rot_dim = 0;
};

struct QuantizedPhi2Model : quantized_llama::GgufTextModelBase {
    std::vector<Phi2Layer> layers;
};

QuantizedPhi2Model quantized_phi2_from_gguf(GgufBuildInputs in);

tensor::Tensor quantized_phi2_forward(QuantizedPhi2Model& model, const tensor::Tensor& input_ids,
                                      const std::vector<std::size_t>& seqlen_offsets,
                                      std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                      const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_phi2
