#pragma once
// The quantised Llama with LoRA or X-LoRA adapters on every projection, from
// GGUF or GGML files. With an X-LoRA configuration each step runs a scaling
// pass, the classifier and the adapted pass; plain LoRA adapters are merged
// into the weights at load (unless adapters are preloaded).
//
//   XLoraQuantizedLlama m = xlora_quantized_llama_new_gguf({files.content, cpu, nullptr, Eager, F32}, adapters);
//   Tensor logits = xlora_quantized_llama_forward(m, ids, ids, {0}, {0}, false, std::nullopt, {{n - 1, 1}});

#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/models/quantized_llama/model.hpp"
#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-core/xlora/classifier.hpp"
#include "velto-nimbrel-core/xlora/model_parts.hpp"
#include "velto-nimbrel-core/xlora/qlora_linear.hpp"
#include "velto-nimbrel-core/xlora/quantized_forward.hpp"

#include "platform/tensor/quantized/ggml_file.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::quantized_llama {

struct XLoraLlamaMlp {
    xlora::QLoraLinear w1, w2, w3;  // gate, down, up
    tensor::Tensor forward(const tensor::Tensor& x, const std::optional<tensor::Tensor>& scalings, double gsw,
                           std::optional<double> is_scaling_pass) const;
};

struct XLoraQuantizedLlamaLayer : GgufAttentionShape {
    xlora::QLoraLinear wq, wk, wv, wo;
    layers::RmsNorm attn_norm, ffn_norm;
    std::optional<XLoraLlamaMlp> mlp;  // dense
    QuantMethodHandle router;          // or experts
    std::vector<XLoraLlamaMlp> experts;
    std::size_t experts_per_token = 0;
};

// What every quantised adapter model holds beside its layers.
struct XLoraModelBase {
    tensor::Tensor tok_embeddings;
    std::size_t hidden_size = 0;
    layers::RmsNorm norm;
    xlora::QLoraLinear output;
    std::unique_ptr<DeviceMapper> mapper;
    tensor::Device device;
    std::unique_ptr<kv_cache::ModelCache> cache;  // the full kind, with X-LoRA lists
    std::optional<xlora::XLoraClassifier> classifier;
    std::size_t max_seq_len = 0;
    tensor::DType dtype = tensor::DType::F32;
};

// One layer of a pass: index, hidden state, the layer's entry of the pass's KV list, the mask and
// the global scaling weight; returns the new hidden state.
using XLoraLayerStep = std::function<tensor::Tensor(std::size_t, const tensor::Tensor&,
                                                    std::optional<velto_nimbrel_core::KvPair>&,
                                                    const layers_masker::AttentionMask&, double)>;
// Embeddings, the pass's KV list (held locked for the pass), the mask, the layers (moved to their
// devices) and the final norm.
tensor::Tensor xlora_pass(XLoraModelBase& m, std::size_t n_layers, const xlora::PassArgs& args,
                          std::optional<std::size_t> sliding_window, const XLoraLayerStep& step);
// The plain-LoRA merge, the head (never merged), the full cache with X-LoRA lists and the classifier.
void finish_xlora_model(XLoraModelBase& m, xlora::ProjectionBuilder& pb, std::vector<xlora::QLoraLinear*> merge,
                        bool merge_now, tensor::QTensor head, std::size_t block_count, std::string_view log_target);

struct XLoraQuantizedLlama : XLoraModelBase {
    std::vector<XLoraQuantizedLlamaLayer> layers;
};

XLoraQuantizedLlama xlora_quantized_llama_new_gguf(GgufBuildInputs in, const xlora::AdapterWeights& adapters);
XLoraQuantizedLlama xlora_quantized_llama_new(tensor::GgmlContent content, std::size_t gqa, tensor::DType dtype,
                                              const xlora::AdapterWeights& adapters);

// One pass: hidden states after the final norm.
tensor::Tensor xlora_quantized_llama_inner_forward(XLoraQuantizedLlama& model, const xlora::PassArgs& args);
// One step's logits of the positions the context lengths name.
tensor::Tensor xlora_quantized_llama_forward(XLoraQuantizedLlama& model, const tensor::Tensor& input_ids,
                                             const tensor::Tensor& input_ids_full,
                                             const std::vector<std::size_t>& seqlen_offsets,
                                             const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                             const std::optional<xlora::FreezeState>& freeze,
                                             std::vector<std::pair<std::size_t, std::size_t>> context_lens);

}  // namespace velto_nimbrel_core::models::quantized_llama
