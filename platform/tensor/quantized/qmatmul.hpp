#pragma once
// Products of float activations with quantised weights. The activations are
// quantised row by row to the weight type's 8-bit companion (Q8_0, Q8_1 or
// Q8K) and multiplied with integer dot products, block by block; the
// weight's rows are spread over the process-wide parallel pool.

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

namespace runtime {
class ParallelPool;
}

namespace tensor {

// x [..., k] times the transposed weight w [n, k] (x·wᵀ, unlike matmul's
// a·b): F32 [..., n]. x may be of any float dtype (it is read as F32) and any
// layout. Float weights (F32, F16, BF16) are read in place, as `linear` does.
Tensor qmatmul(const Tensor& x, const QTensor& w);
// The same on a given pool (benchmarks compare thread counts this way).
Tensor qmatmul(const Tensor& x, const QTensor& w, runtime::ParallelPool& pool);

// The indexed expert product over a stacked weight w [experts, n, k]: for x
// [t, r, k] (r = 1, or r = the number of selected experts s) and ids [t, s]
// (an integer dtype), F32 [t, s, n] with out[i, j] = x[i, r == 1 ? 0 : j] *
// w[ids[i, j]]^T. Only the selected experts are computed; an id outside the
// stack is refused. The weight must be block-quantised.
Tensor indexed_moe_forward(const QTensor& w, const Tensor& x, const Tensor& ids);

// The process-wide switches that ask layers to keep every quantised weight
// dequantised: PV_DEQUANTIZE_ALL (to F32) and PV_DEQUANTIZE_ALL_F16 (to F16),
// each on when the environment variable is set to anything but "" or "0".
// Read once.
bool dequantize_all_requested();
bool dequantize_all_f16_requested();

}  // namespace tensor
