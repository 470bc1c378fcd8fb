#pragma once
// The quantised Qwen3-MoE model read from GGUF files ("qwen3moe", or "qwen3"
// with expert keys): Qwen3 attention with head norms, and in every layer a
// mixture of experts over stacked quantised tensors when "expert_count" is
// above 0 (a gated MLP when it is 0).
//
//   QuantizedQwen3MoeModel m = quantized_qwen3_moe_from_gguf({files.content, Device::cpu(), nullptr,
//                                                            AttentionImplementation::Eager, DType::F32});
//   Tensor logits = quantized_qwen3_moe_forward(m, ids, {past}, {{len - 1, 1}}, std::nullopt);

#include "velto-nimbrel-core/models/quantized_qwen/model.hpp"

#include <string>

namespace velto_nimbrel_core::models::quantized_qwen3_moe {

using quantized_llama::GgufBuildInputs;
using quantized_llama::PagedAttentionMetadata;

struct Qwen3MoeGgufProps : quantized_qwen::Qwen2GgufParams {
    std::uint64_t moe_intermediate_size = 0;
    std::uint64_t num_experts = 0;
    std::uint64_t num_experts_per_tok = 0;
};

// "general.architecture" when it is "qwen3" or "qwen3moe".
std::string verify_qwen3_moe_arch(const utils::GgufMetadataTable& metadata);
Qwen3MoeGgufProps read_qwen3_moe_props(const utils::GgufMetadata& md);

struct QuantizedQwen3MoeModel : quantized_qwen::QuantizedQwen2Model {};

QuantizedQwen3MoeModel quantized_qwen3_moe_from_gguf(GgufBuildInputs in);

tensor::Tensor quantized_qwen3_moe_forward(QuantizedQwen3MoeModel& model, const tensor::Tensor& input_ids,
                                           const std::vector<std::size_t>& seqlen_offsets,
                                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                           const std::optional<PagedAttentionMetadata>& paged);

}  // namespace velto_nimbrel_core::models::quantized_qwen3_moe
