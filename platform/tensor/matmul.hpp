#pragma once
// Matrix products. matmul(a, b) is a·b; linear(x, w) is a linear layer's
// x·wᵀ (+ bias).

#include "platform/tensor/tensor.hpp"

namespace tensor {

// [..., m, k] x [..., k, n] -> [..., m, n], leading axes broadcast. F32 and
// F64 go to BLAS, BF16 to the processor's BF16 instructions where it has them
// (F32 accumulation), F16 through F32 tiles. Strided inputs whose last two
// axes are row- or column-major are used in place. Mixed float widths (F32
// with F16 or BF16) accumulate and answer in F32; a 16-bit b of rank 2 is
// read in place, as linear reads a weight.
Tensor matmul(const Tensor& a, const Tensor& b);

// The product of a linear layer with a float weight: x [..., k] (F32, BF16
// or F16) times w [n, k] (F32, BF16 or F16, any layout) transposed, plus
// `bias` [n] when it is defined; the result has x's dtype (see
// quantized/linear.hpp, which also takes quantised weights).
Tensor linear(const Tensor& x, const Tensor& w, const Tensor& bias = Tensor());

// What a fused BF16 linear product does to x·wᵀ before its single rounding,
// in this order: adds `bias` [n], applies tanh GELU, multiplies by `scale`
// ([n], or [batch, 1, n] for x [batch, m, k]), adds `residual` (the
// result's shape). Undefined members are skipped.
struct LinearEpilogue {
    Tensor bias{};
    bool gelu_tanh = false;
    Tensor scale{};
    Tensor residual{};
};
// residual + scale · gelu(x·wᵀ + bias) for BF16 x [..., k] (last axis dense)
// and w [n, k] in one pass on the processor's BF16 instructions; an
// undefined tensor where the processor, the dtypes or the layout have no
// such kernel, so that callers fall back to the separate ops.
Tensor linear_bf16_fused(const Tensor& x, const Tensor& w, const LinearEpilogue& epilogue);

}  // namespace tensor
