#pragma once
// Indexing, concatenation and slice assignment. Index tensors are U8, U32,
// I32 or I64; an index outside the axis fails.

#include "platform/tensor/tensor.hpp"

#include <utility>
#include <vector>

namespace tensor {

// Rows of `x` along `dim` at the positions of the rank-1 `ids`.
Tensor index_select(const Tensor& x, const Tensor& ids, int dim);
// out[i][j][k] = x[ids[i][j][k]][j][k] for dim 0 (and so on); ids has x's
// rank and the result has ids' shape.
Tensor gather(const Tensor& x, const Tensor& ids, int dim);
// A copy of x with src[i][j][k] added at x[ids[i][j][k]][j][k] (for dim 0);
// ids and src have one shape.
Tensor scatter_add(const Tensor& x, const Tensor& ids, const Tensor& src, int dim);
// A copy of x with slice i of src (along dim) added at slice ids[i].
Tensor index_add(const Tensor& x, const Tensor& ids, const Tensor& src, int dim);
// Rows of `weight` [vocab, hidden] for every id: shape ids.shape + [hidden].
Tensor embedding(const Tensor& ids, const Tensor& weight);
// U8 [..., depth] with a 1 at each id.
Tensor one_hot(const Tensor& ids, std::size_t depth);

Tensor cat(const std::vector<Tensor>& tensors, int dim);
Tensor stack(const std::vector<Tensor>& tensors, int dim);

// A copy of x with the region ranges[d] = [begin, end) of every axis
// replaced by src (whose shape is the region's). Here and in slice_set a
// float src of another width (F32, F16, BF16) is rounded to x's dtype
// (nearest, ties to even); other dtypes must match.
Tensor slice_assign(const Tensor& x, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                    const Tensor& src);
// Writes src into dst in place, at `offset` along `dim`: every view of dst's
// storage sees it. dst must be contiguous and own its (writable) buffer. This
// is the one mutating operation, meant for caches that grow step by step.
void slice_set(const Tensor& dst, const Tensor& src, int dim, std::size_t offset);

}  // namespace tensor
