#pragma once
// Several linear layers over one input, y_i = linear(x, w_i, bias_i), as one
// product: for a few rows (a decode step) x is quantised once when the
// weights share their activation type, and all the weights' rows are spread
// over the pool in one parallel loop. The results are those of the separate
// `linear` calls, value for value.
//
//   #include "platform/tensor/quantized/grouped_linear.hpp"
//   const QTensor* w[] = {&wq, &wk, &wv};
//   const Tensor b[] = {bq, bk, bv};             // undefined tensors for none
//   std::vector<Tensor> qkv = linear_group(x, w, b);

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

#include <span>
#include <vector>

namespace tensor {

// x [..., k], each w_i [n_i, k] of any GGML type, bias empty or one per
// weight: [..., n_i] in x's dtype for each weight, in order.
std::vector<Tensor> linear_group(const Tensor& x, std::span<const QTensor* const> w, std::span<const Tensor> bias = {});

}  // namespace tensor
