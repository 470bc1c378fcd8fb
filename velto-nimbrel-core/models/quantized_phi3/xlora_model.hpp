#pragma once
// The quantised Phi-3 with LoRA or X-LoRA adapters on its fused projections
// and head, from GGUF files. Adapters are merged at load whenever no X-LoRA
// configuration is given.
//
//   XLoraQuantizedPhi3 m = xlora_quantized_phi3_new({files.content, cpu, nullptr, Eager, F32}, adapters);
//   Tensor logits = xlora_quantized_phi3_forward(m, ids, ids, {0}, {0}, false, std::nullopt, {{n - 1, 1}});

#include "velto-nimbrel-core/models/quantized_llama/xlora_model.hpp"
#include "velto-nimbrel-core/models/quantized_phi3/model.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::quantized_phi3 {

struct XLoraPhi3Layer : quantized_llama::GgufAttentionShape {
    xlora::QLoraLinear attn_qkv, attn_output;
    xlora::QLoraLinear gate_up, down;  // gate columns first, then up
    layers::RmsNorm attn_norm, ffn_norm;
    std::size_t i_size = 0;
    std::size_t rot_dim = 0;
};

struct XLoraQuantizedPhi3 : quantized_llama::XLoraModelBase {
    std::vector<XLoraPhi3Layer> layers;
};

XLoraQuantizedPhi3 xlora_quantized_phi3_new(GgufBuildInputs in, const xlora::AdapterWeights& adapters);

tensor::Tensor xlora_quantized_phi3_inner_forward(XLoraQuantizedPhi3& model, const xlora::PassArgs& args);
tensor::Tensor xlora_quantized_phi3_forward(XLoraQuantizedPhi3& model, const tensor::Tensor& input_ids,
                                            const tensor::Tensor& input_ids_full,
                                            const std::vector<std::size_t>& seqlen_offsets,
                                            const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                            const std::optional<xlora::FreezeState>& freeze,
                                            std::vector<std::pair<std::size_t, std::size_t>> context_lens);

}  // namespace velto_nimbrel_core::models::quantized_phi3
