#pragma once
// The shared plan of a batched matrix product.

#include "platform/tensor/tensor.hpp"

#include <vector>

namespace tensor::detail {

// One operand's matrices: row-major with leading dimension ld, or
// column-major (transposed) with leading dimension ld.
struct MatrixOperand {
    Tensor tensor;
    bool transposed = false;
    std::size_t ld = 1;
};

struct MatmulPlan {
    std::size_t m = 0, n = 0, k = 0;
    MatrixOperand a, b;
    std::vector<std::size_t> a_off, b_off;  // element offset of every batch's matrix
    Shape out_shape;
};

MatrixOperand matrix_operand(const Tensor& t);
MatmulPlan plan_matmul(const Tensor& a, const Tensor& b);
void init_blas_threads();

// The BF16 product on the processor's BF16 instructions, or an undefined
// tensor when this processor (or the current dispatch cap) has none.
Tensor matmul_bf16_native(const MatmulPlan& plan);

}  // namespace tensor::detail
