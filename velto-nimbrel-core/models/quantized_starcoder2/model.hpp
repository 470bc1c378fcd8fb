#pragma once
// The quantised StarCoder2 model read from GGUF files: layer norms with bias,
// biased projections, a GELU feed-forward without gate, its own head.
//
//   QuantizedStarcoder2Model m = quantized_starcoder2_from_gguf({files.content, Device::cpu(), nullptr,
//                                                                AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_starcoder2_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models::quantized_starcoder2 {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;
using velto_nimbrel_quant::QuantMethodHandle;

struct Starcoder2GgufProps {
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    std::uint64_t embedding_length = 0;
    double ln_eps = 0;
    std::uint64_t context_length = 0;
    float rope_freq_base = 100000.0f;
};
// Under the prefix "starcoder2"; "context_length" as UINT32.
Starcoder2GgufProps read_starcoder2_gguf_params(const utils::GgufMetadata& md);

struct Starcoder2Layer : quantized_llama::GgufAttentionShape {
    layers::LayerNorm attn_norm, ffn_norm;
    QuantMethodHandle attn_q, attn_k, attn_v, attn_output;
    QuantMethodHandle c_fc, c_proj;
};

struct QuantizedStarcoder2Model : quantized_llama::GgufTextModelBase {
    std::vector<Starcoder2Layer> layers;
};

QuantizedStarcoder2Model quantized_starcoder2_from_gguf(GgufBuildInputs in);

tensor::Tensor quantized_starcoder2_forward(QuantizedStarcoder2Model& model, const tensor::Tensor& input_ids,
                                            const std::vector<std::size_t>& seqlen_offsets,
                                            std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                            const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_starcoder2
