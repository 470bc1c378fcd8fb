#pragma once
// The quantised Llama built from a legacy GGML file. The file states no
// epsilon, rotary base, context length or KV head count: those are fixed
// (1e-5, 10000, 4096) and the grouped-query factor comes from the caller.
//
//   std::ifstream in(path, std::ios::binary);
//   QuantizedLlama m = quantized_llama_from_ggml(tensor::read_ggml_file(in), /*gqa=*/8, DType::F32);

#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include "platform/tensor/quantized/ggml_file.hpp"

#include <cstddef>

namespace velto_nimbrel_core::models::quantized_llama {

inline constexpr std::size_t kGgmlMaxSeqLen = 4096;
inline constexpr float kGgmlRmsNormEps = 1e-5f;
inline constexpr float kGgmlRopeFreqBase = 10000.0f;

// Consumes the content: tensors are moved out by name; extras are dropped with it.
// Throws base::Error for a missing tensor, n_head 0, a gqa of 0 or
// one that does not divide n_head.
QuantizedLlama quantized_llama_from_ggml(tensor::GgmlContent content, std::size_t gqa, tensor::DType dtype);

}  // namespace velto_nimbrel_core::models::quantized_llama
