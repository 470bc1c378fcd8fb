#pragma once
// The quantised product shared by qmatmul and linear. Internal to the library.

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

namespace runtime {
class ParallelPool;
}

namespace tensor::qdetail {

// A float QTensor (F32, F16 or BF16) as a tensor over the same bytes.
Tensor float_weight(const QTensor& w);
// x [..., k] (any float dtype and layout) times the block-quantised w [n, k]
// transposed: F32 [..., n].
Tensor quantized_product(const Tensor& x, const QTensor& w, runtime::ParallelPool& pool);

}  // namespace tensor::qdetail
