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

// How the few-rows products split a k-row weight (rows of `row_bytes`) that
// they read front to back: rows per slice (a multiple of 4) and slices, with
// room in `parts` for every slice's partial sums (`floats_per_slice` each),
// owned by the calling thread.
struct RowSlices {
    std::size_t per = 0, count = 0;
    float* parts = nullptr;
};
RowSlices row_slices(std::size_t k, std::size_t row_bytes, std::size_t floats_per_slice);
// True when a few-rows product reads its row-major weight in row slices:
// one product (no batch) against a weight of several MiB.
bool splits_rows(const MatmulPlan& p, std::size_t elem_bytes);
MatmulPlan plan_matmul(const Tensor& a, const Tensor& b);
void init_blas_threads();

// out (m x n, row-major) = x · wᵀ for a 16-bit weight w [n, k] in any
// layout, in packed panels: F32 rows x (m x k, contiguous) against the
// weight widened, or BF16 rows against a BF16 weight on the processor's BF16
// dot products. False when the current level has no such kernels.
bool panel_product_f32(const float* x, std::size_t m, std::size_t k, const Tensor& w, float* out);
bool panel_product_bf16(const std::uint16_t* x, std::size_t m, std::size_t k, const Tensor& w, float* out);

// The BF16 product on the processor's BF16 instructions, or an undefined
// tensor when this processor (or the current dispatch cap) has none.
Tensor matmul_bf16_native(const MatmulPlan& plan);

}  // namespace tensor::detail
