#pragma once
// What a quantised-model builder is given: the GGUF or GGML content with the
// run-time choices, and for an adapter model the adapter weights read from
// the model's adapter files.
//
//   ModelParams p = ModelParams::quantized(GgufParams{content, cpu, std::move(mapper), Eager, DType::F32});
//   QuantizedLlama m = load_from_gguf_params<QuantizedLlama>(std::move(p));

#include "platform/tensor/quantized/ggml_file.hpp"
#include "velto-nimbrel-core/lora/config.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/lora/xlora_config.hpp"
#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"
#include "velto-nimbrel-core/models/quantized_llama/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/xlora_model.hpp"
#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/base/error.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

using GgufParams = models::quantized_llama::GgufBuildInputs;

struct GgmlParams {
    tensor::GgmlContent content;
    std::size_t gqa = 1;
    tensor::DType dtype = tensor::DType::F32;
};

using AdapterParams = xlora::AdapterWeights;

struct ModelParams {
    std::variant<GgufParams, GgmlParams> quantization;
    std::optional<AdapterParams> adapter;  // present: the adapted variant

    static ModelParams quantized(GgufParams p) { return {std::move(p), std::nullopt}; }
    static ModelParams quantized(GgmlParams p) { return {std::move(p), std::nullopt}; }
    static ModelParams adapted(GgufParams p, AdapterParams a) { return {std::move(p), std::move(a)}; }
    static ModelParams adapted(GgmlParams p, AdapterParams a) { return {std::move(p), std::move(a)}; }
};

// The builders of one model type; a type specialises what it builds.
template <typename Model>
struct QuantizedModelBuilders;

template <>
struct QuantizedModelBuilders<models::quantized_llama::QuantizedLlama> {
    static models::quantized_llama::QuantizedLlama from_gguf(GgufParams p) {
        return models::quantized_llama::quantized_llama_from_gguf(std::move(p));
    }
    static models::quantized_llama::QuantizedLlama from_ggml(GgmlParams p) {
        return models::quantized_llama::quantized_llama_from_ggml(std::move(p.content), p.gqa, p.dtype);
    }
};

template <>
struct QuantizedModelBuilders<models::quantized_llama::XLoraQuantizedLlama> {
    static models::quantized_llama::XLoraQuantizedLlama from_gguf_with_adapter(GgufParams p, AdapterParams a) {
        return models::quantized_llama::xlora_quantized_llama_new_gguf(std::move(p), a);
    }
    static models::quantized_llama::XLoraQuantizedLlama from_ggml_with_adapter(GgmlParams p, AdapterParams a) {
        return models::quantized_llama::xlora_quantized_llama_new(std::move(p.content), p.gqa, p.dtype, a);
    }
};

// The plain entry points; a record of the other kind is a broken invariant of the loader.
template <typename Model>
Model load_from_gguf_params(ModelParams params) {
    auto* p = std::get_if<GgufParams>(&params.quantization);
    if (!p || params.adapter) base::panic("`Config` should be GGUF Quantized");
    return QuantizedModelBuilders<Model>::from_gguf(std::move(*p));
}
template <typename Model>
Model load_from_ggml_params(ModelParams params) {
    auto* p = std::get_if<GgmlParams>(&params.quantization);
    if (!p || params.adapter) base::panic("`Config` should be GGML Quantized");
    return QuantizedModelBuilders<Model>::from_ggml(std::move(*p));
}
// The adapter entry points, for a type whose builders take the adapter weights.
template <typename Model>
Model load_from_gguf_params_with_adapter(ModelParams params) {
    auto* p = std::get_if<GgufParams>(&params.quantization);
    if (!p || !params.adapter) base::panic("`Config` should be GGUF Quantized with an Adapter");
    return QuantizedModelBuilders<Model>::from_gguf_with_adapter(std::move(*p), std::move(*params.adapter));
}
template <typename Model>
Model load_from_ggml_params_with_adapter(ModelParams params) {
    auto* p = std::get_if<GgmlParams>(&params.quantization);
    if (!p || !params.adapter) base::panic("`Config` should be GGML Quantized with an Adapter");
    return QuantizedModelBuilders<Model>::from_ggml_with_adapter(std::move(*p), std::move(*params.adapter));
}

// The adapter weights of the model's X-LoRA-kind adapter files (LoRA
// adapters of quantised models arrive in that form too): every adapter file,
// and the classifier for X-LoRA, read as F32 onto `device` into one reader;
// each preload adapter into a reader of its own. Throws base::Error naming a
// missing part; LoRA-list or absent adapter files are a broken invariant.
AdapterParams load_quantized_adapter_builders(const normal::LocalModelPaths& paths, const tensor::Device& device,
                                              bool silent, bool is_xlora);

}  // namespace velto_nimbrel_core::pipeline::gguf
