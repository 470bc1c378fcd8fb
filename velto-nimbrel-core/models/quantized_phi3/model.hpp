#pragma once
// The quantised Phi-3 model read from GGUF files: fused query-key-value and
// gate-up projections, no biases, its own head, and a window of the context
// length over a sliding-window cache.
//
//   QuantizedPhi3Model m = quantized_phi3_from_gguf({files.content, Device::cpu(), nullptr,
//                                                    AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_phi3_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models::quantized_phi3 {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;
using velto_nimbrel_quant::QuantMethodHandle;

struct Phi3GgufProps {
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t block_count = 0;
    std::uint64_t embedding_length = 0;
    std::uint64_t i_size = 0;
    std::uint64_t rot_dim = 0;
    double rms_eps = 0;
    std::uint64_t context_length = 0;
};
// Under the prefix "phi3"; every key required, "context_length" as UINT32.
Phi3GgufProps read_phi3_gguf_params(const utils::GgufMetadata& md);

struct Phi3Layer : quantized_llama::GgufAttentionShape {
    QuantMethodHandle attn_qkv, attn_output;
    layers::RmsNorm attn_norm, ffn_norm;
    QuantMethodHandle gate_up, down;
    std::size_t i_size = 0;
    std::size_t rot_dim = 0;
};

struct QuantizedPhi3Model : quantized_llama::GgufTextModelBase {
    std::vector<Phi3Layer> layers;
};

QuantizedPhi3Model quantized_phi3_from_gguf(GgufBuildInputs in);

tensor::Tensor quantized_phi3_forward(QuantizedPhi3Model& model, const tensor::Tensor& input_ids,
                                      const std::vector<std::size_t>& seqlen_offsets,
                                      std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                      const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_phi3
