#pragma once
// The product of a linear layer, y = x·Wᵀ (+ bias), for every weight type the
// library stores: the one call a layer's forward makes.
//
//   #include "platform/tensor/quantized/linear.hpp"
//   Tensor y = linear(x, w);          // x [..., k], w [n, k] -> y [..., n]
//   Tensor y = linear(x, w, bias);    // bias [n]
//   Tensor y = linear(x, qw, bias);   // qw a QTensor [n, k] of any GGML type
//
// The library's three products and their conventions:
//   matmul(a, b)    a·b   [..., m, k] x [..., k, n], the plain matrix product
//                         of two tensors of one dtype;
//   qmatmul(x, w)   x·wᵀ  w a QTensor [n, k]; the result is always F32;
//   linear(x, w)    x·wᵀ (+ bias), w a Tensor or a QTensor [n, k]; the result
//                         has x's dtype.
//
// x is F32, BF16 or F16, of any layout. The weight is read where it lies (an
// owned buffer or a window into a memory-mapped file) and never converted as
// a whole: F32 weights go to the F32 kernels, F16 and BF16 weights are
// widened tile by tile (or multiplied by the processor's BF16 dot products)
// with F32 accumulation, and block-quantised weights are multiplied with the
// activations quantised once per call to the weight type's 8-bit companion.
// A Tensor weight may be strided (a transposed view of a [k, n] matrix). The
// bias (any float dtype, or an undefined tensor for none) is added in F32
// before the result is rounded to x's dtype once.

#include "platform/tensor/matmul.hpp"  // linear(x, Tensor w, bias)
#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

namespace tensor {

Tensor linear(const Tensor& x, const QTensor& w, const Tensor& bias = Tensor());

}  // namespace tensor
