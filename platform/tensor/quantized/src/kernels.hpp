#pragma once
// Row kernels of the quantised types. Internal to the library.

#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/quantized/ggml_dtype.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tensor::qdetail {

// `n` values (a multiple of the block size) between floats and blocks.
void quantize_blocks(GgmlDType t, const float* x, void* dst, std::size_t n, const float* importance);
void dequantize_blocks(GgmlDType t, const void* src, float* y, std::size_t n);
void quantize_q8k(const float* x, void* dst, std::size_t blocks);

// The Q4K/Q5K search of the eight 32-value groups of a block: each group's
// scale and min, and the inverse scale and offset its levels come from.
struct K4SearchParams {
    int nmax;
    float rmin, rdelta;
    int nstep;
};
struct K4Search {
    float scale[8], min[8], iscale[8], lmin[8];
};
// One block on AVX2; two consecutive blocks on AVX-512 (sigma2 per block).
// imp: the blocks' importance (null: the magnitude weights).
void k4_search_avx2(const float* x, const float* imp, float sigma2, const K4SearchParams& p, K4Search& out);
void k4_search_avx512(const float* x, const float* imp, const float* sigma2, const K4SearchParams& p, K4Search* out);

// The dot product of one weight row of type `w` with one activation row of
// type ggml_vec_dot_type(w), both of `n` values. One function per path.
using VecDot = float (*)(std::size_t n, const void* w, const void* a);
VecDot vec_dot_portable(GgmlDType w);
VecDot vec_dot_avx2(GgmlDType w);    // nullptr where the portable one serves
VecDot vec_dot_avx512(GgmlDType w);  // nullptr where the AVX2 one serves
// The kernel the current SIMD level selects.
VecDot vec_dot_for(GgmlDType w);
// Four weight rows, w_row_bytes apart, with one activation row at once:
// out[r] = w_row(r) . a. nullptr where the level has none for the type.
using VecDot4 = void (*)(std::size_t n, const void* w, std::size_t w_row_bytes, const void* a, float* out);
VecDot4 vec_dot4_avx2(GgmlDType w);
VecDot4 vec_dot4_avx512(GgmlDType w);
VecDot4 vec_dot4_for(GgmlDType w);

// Activations into the 8-bit companion type: AVX2 where it exists.
void quantize_activations(GgmlDType act, const float* x, void* dst, std::size_t n);
// The AVX2 form; false for types it does not cover.
bool quantize_activations_avx2(GgmlDType act, const float* x, void* dst, std::size_t n);

// Many activation rows at once (Q4_0, Q8_0, Q4K, Q5K, Q6K; AVX2 or
// AVX-512): out[i * ldo + r] = w_row(r) . a_row(i) for weight rows r in
// [r0, r1) and the m activation rows (of type ggml_vec_dot_type(t), each
// a_row_bytes long).
bool has_many_rows_kernel(GgmlDType t);

// The activation rows of a many-row product as some kernels read them,
// laid out once per product (Q4_0 and Q8_0 weights): each row's levels
// padded to a multiple of 64 values (at AVX-512 two blocks interleaved four
// bytes at a time, so that a 512-bit dot product's lanes alternate between
// them), its block scales, and each block's scale times the sum of its
// levels.
struct ManyRowsActivations {
    std::size_t padded = 0;  // values per row, a multiple of 64; 0: not laid out
    bool interleaved = false;
    std::vector<std::int8_t> q;
    std::vector<float> d;     // padded / 32 per row
    std::vector<float> sums;  // padded / 32 per row
};
// Lays out rows [i0, i1) of `into` (sized by size_many_rows first).
void size_many_rows(GgmlDType t, SimdLevel level, std::size_t k, std::size_t m, ManyRowsActivations& into);
void lay_out_many_rows(const std::byte* a, std::size_t a_row_bytes, std::size_t k, std::size_t i0, std::size_t i1,
                       ManyRowsActivations& into);

// `grouped` (may be null): the weight's rows interleaved by 16, read instead
// of the stored blocks.
struct GroupedRows;
void many_rows_product(GgmlDType t, SimdLevel level, std::size_t k, const std::byte* w, std::size_t w_row_bytes,
                       std::size_t r0, std::size_t r1, const std::byte* a, std::size_t a_row_bytes, std::size_t m,
                       const ManyRowsActivations& laid_out, float* out, std::size_t ldo,
                       const GroupedRows* grouped = nullptr);

}  // namespace tensor::qdetail
