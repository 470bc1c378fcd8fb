#pragma once
// Matrix products. matmul(a, b) is a·b; the product of a linear layer,
// x·Wᵀ (+ bias) for any weight type, is `linear` (quantized/linear.hpp).

#include "platform/tensor/tensor.hpp"

namespace tensor {

// [..., m, k] x [..., k, n] -> [..., m, n], leading axes broadcast. F32 and
// F64 go to BLAS, BF16 to the processor's BF16 instructions where it has them
// (F32 accumulation), F16 through F32 tiles. Strided inputs whose last two
// axes are row- or column-major are used in place.
Tensor matmul(const Tensor& a, const Tensor& b);

}  // namespace tensor
