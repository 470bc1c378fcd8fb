#pragma once
// Reductions, search and sorting.

#include "platform/tensor/tensor.hpp"

#include <utility>
#include <vector>

namespace tensor {

// Over the listed axes (negative counts from the end); without keepdim the
// reduced axes are removed. Sums of 16-bit floats accumulate in F32, of
// integers in 64 bits; the result keeps the input dtype.
Tensor sum(const Tensor& x, const std::vector<int>& dims, bool keepdim = false);
Tensor mean(const Tensor& x, const std::vector<int>& dims, bool keepdim = false);
Tensor max(const Tensor& x, const std::vector<int>& dims, bool keepdim = false);
Tensor min(const Tensor& x, const std::vector<int>& dims, bool keepdim = false);
// Over every element, as a rank-0 tensor.
Tensor sum_all(const Tensor& x);
Tensor mean_all(const Tensor& x);

// U32 positions of the largest (smallest) element along `dim`; the lowest
// index wins among equal values.
Tensor argmax(const Tensor& x, int dim, bool keepdim = false);
Tensor argmin(const Tensor& x, int dim, bool keepdim = false);

// Stable sort along the last axis: the U32 positions (arg_sort) or the values
// with their positions. Equal values keep their order in either direction.
Tensor arg_sort_last_dim(const Tensor& x, bool ascending);
std::pair<Tensor, Tensor> sort_last_dim(const Tensor& x, bool ascending);
// The k largest along the last axis, descending, with U32 positions.
std::pair<Tensor, Tensor> topk(const Tensor& x, std::size_t k);

// Running sum along `dim`.
Tensor cumsum(const Tensor& x, int dim);

// Coordinates of the non-zero elements in row-major order: U32 [count, rank].
Tensor nonzero(const Tensor& x);

}  // namespace tensor
