#pragma once
// Processor helpers that model code calls for its own products and
// convolutions.

#include "platform/tensor/nn.hpp"
#include "platform/tensor/tensor.hpp"

#include <optional>

namespace velto_nimbrel_quant {

// a x b with the library's batching, operands rounded to half precision and
// the product accumulated and kept in F32; the result has a's dtype (so an
// F32 product never overflows at the half-precision limit). Off the
// processor, the plain product.
tensor::Tensor matmul_cpu_f16(const tensor::Tensor& a, const tensor::Tensor& b);
// matmul_cpu_f16(a, b) * factor.
tensor::Tensor matmul_affine_mul(const tensor::Tensor& a, const tensor::Tensor& b, double factor);

// A convolution layer's tensors and settings.
struct Conv1dLayer {
    tensor::Tensor weight;  // [out, in / groups, k]
    std::optional<tensor::Tensor> bias;  // [out]
    tensor::Conv1dParams params;
};
struct Conv2dLayer {
    tensor::Tensor weight;  // [out, in / groups, kh, kw]
    std::optional<tensor::Tensor> bias;
    tensor::Conv2dParams params;
};
// The layer's forward computed in F32 on the processor; the result has x's dtype.
tensor::Tensor conv_forward_cpu_f32(const Conv1dLayer& conv, const tensor::Tensor& x);
tensor::Tensor conv2d_forward_cpu_f32(const Conv2dLayer& conv, const tensor::Tensor& x);

// The accelerated matrix-product handle of a device; this build has none.
struct CublasLtHandle;
const CublasLtHandle* cublaslt_for_device(const tensor::Device& device);

}  // namespace velto_nimbrel_quant
