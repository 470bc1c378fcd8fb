#pragma once
// The quantised Qwen3 model read from GGUF files: the Qwen2 layer body
// without biases and with per-head query and key norms in every layer.
//
//   auto files = gguf::open_gguf_shards({path});
//   QuantizedQwen3Model m = quantized_qwen3_from_gguf({files.content, Device::cpu(), nullptr,
//                                                      AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_qwen3_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_qwen/model.hpp"

#include <string>

namespace velto_nimbrel_core::models::quantized_qwen3 {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;
using Qwen3GgufProps = quantized_qwen::Qwen2GgufParams;

struct QuantizedQwen3Model : quantized_qwen::QuantizedQwen2Model {};

// "general.architecture" (no prefix), which must be "qwen3" exactly.
std::string verify_qwen3_arch(const utils::GgufMetadataTable& metadata);
// The nine values under the view's prefix ("qwen3").
Qwen3GgufProps read_qwen3_props(const utils::GgufMetadata& md);

QuantizedQwen3Model quantized_qwen3_from_gguf(GgufBuildInputs in);

tensor::Tensor quantized_qwen3_forward(QuantizedQwen3Model& model, const tensor::Tensor& input_ids,
                                       const std::vector<std::size_t>& seqlen_offsets,
                                       std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                       const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_qwen3
