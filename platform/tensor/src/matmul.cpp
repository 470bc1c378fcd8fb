// Batched matrix products: F32/F64 through OpenBLAS, 16-bit floats through
// the BF16 kernel or F32 tiles, and our own kernel inside pool tasks (where
// OpenBLAS must not run).

#include "platform/tensor/matmul.hpp"

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"
#include "platform/tensor/src/simd_math.hpp"

#include <cblas.h>

#include <mutex>

namespace tensor {
namespace detail {

void init_blas_threads() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(static_cast<int>(runtime::parallel_pool().threads())); });
}

namespace {

// C[m, n] (row-major, ldc = n) = A B with element strides for both operands.
template <typename T>
void gemm_portable(std::size_t m, std::size_t n, std::size_t k, const T* a, std::size_t a_rs, std::size_t a_cs,
                   const T* b, std::size_t b_rs, std::size_t b_cs, T* c) {
    std::vector<T> packed;
    if (b_cs != 1) {
        packed.resize(k * n);
        for (std::size_t p = 0; p < k; ++p)
            for (std::size_t j = 0; j < n; ++j) packed[p * n + j] = b[p * b_rs + j * b_cs];
        b = packed.data();
        b_rs = n;
    }
    for (std::size_t i = 0; i < m; ++i) {
        T* cr = c + i * n;
        std::fill(cr, cr + n, T(0));
        for (std::size_t p = 0; p < k; ++p) {
            const T av = a[i * a_rs + p * a_cs];
            const T* br = b + p * b_rs;
            for (std::size_t j = 0; j < n; ++j) cr[j] += av * br[j];
        }
    }
}

}  // namespace

MatrixOperand matrix_operand(const Tensor& t) {
    const std::size_t r = t.rank();
    const std::size_t rows = t.dims()[r - 2], cols = t.dims()[r - 1];
    const std::size_t rs = t.strides()[r - 2], cs = t.strides()[r - 1];
    MatrixOperand op;
    op.tensor = t;
    const std::size_t row_ld = rows <= 1 ? std::max<std::size_t>(cols, 1) : rs;
    const std::size_t col_ld = cols <= 1 ? std::max<std::size_t>(rows, 1) : cs;
    if ((cs == 1 || cols <= 1) && row_ld >= std::max<std::size_t>(cols, 1)) {
        op.ld = row_ld;
    } else if ((rs == 1 || rows <= 1) && col_ld >= std::max<std::size_t>(rows, 1)) {
        op.transposed = true;
        op.ld = col_ld;
    } else {
        op.tensor = t.contiguous();
        op.ld = std::max<std::size_t>(cols, 1);
    }
    return op;
}

namespace {
std::vector<std::size_t> batch_offsets(const Tensor& t) {
    const std::size_t lead = t.rank() - 2;
    std::size_t batch = 1;
    for (std::size_t i = 0; i < lead; ++i) batch *= t.dims()[i];
    std::vector<std::size_t> off(batch);
    for (std::size_t bi = 0; bi < batch; ++bi) {
        std::size_t rest = bi, o = t.layout().start_offset();
        for (std::size_t d = lead; d-- > 0;) {
            o += (rest % t.dims()[d]) * t.strides()[d];
            rest /= t.dims()[d];
        }
        off[bi] = o;
    }
    return off;
}

}  // namespace

MatmulPlan plan_matmul(const Tensor& a, const Tensor& b) {
    constexpr std::string_view op = "matmul";
    require_binary(op, a, b);
    if (a.rank() < 2 || b.rank() < 2 || a.dims()[a.rank() - 1] != b.dims()[b.rank() - 2])
        throw_shape_mismatch(op, a.shape(), b.shape());
    const std::size_t m = a.dims()[a.rank() - 2], k = a.dims()[a.rank() - 1], n = b.dims()[b.rank() - 1];
    const Shape la(std::vector<std::size_t>(a.dims().begin(), a.dims().end() - 2));
    const Shape lb(std::vector<std::size_t>(b.dims().begin(), b.dims().end() - 2));
    Shape lead;
    try {
        lead = broadcast_shapes(op, la, lb);
    } catch (const base::Error&) {
        throw_shape_mismatch(op, a.shape(), b.shape());
    }
    std::vector<std::size_t> da = lead.dims(), db = lead.dims(), dout = lead.dims();
    da.insert(da.end(), {m, k});
    db.insert(db.end(), {k, n});
    dout.insert(dout.end(), {m, n});
    MatmulPlan p;
    p.m = m;
    p.n = n;
    p.k = k;
    p.a = matrix_operand(a.broadcast_as(Shape(da)));
    p.b = matrix_operand(b.broadcast_as(Shape(db)));
    p.a_off = batch_offsets(p.a.tensor);
    p.b_off = batch_offsets(p.b.tensor);
    p.out_shape = Shape(dout);
    return p;
}

RowSlices row_slices(std::size_t k, std::size_t row_bytes, std::size_t floats_per_slice) {
    // The slices' partial sums are added in slice order: their count must not
    // follow the pool's size, or the sums would round differently.
    constexpr std::size_t kMinSliceBytes = 256 << 10, kMaxSlices = 32;
    const std::size_t rows_min = std::max<std::size_t>(4, kMinSliceBytes / std::max<std::size_t>(1, row_bytes));
    const std::size_t slices = std::clamp<std::size_t>(k / rows_min, 1, kMaxSlices);
    RowSlices r;
    r.per = (k / slices + 3) / 4 * 4;
    r.count = (k + r.per - 1) / r.per;
    thread_local std::vector<float> scratch;
    if (scratch.size() < r.count * floats_per_slice) scratch.resize(r.count * floats_per_slice);
    r.parts = scratch.data();
    return r;
}

bool splits_rows(const MatmulPlan& p, std::size_t elem_bytes) {
    constexpr std::size_t kSplitBytes = 4 << 20;
    return p.a_off.size() == 1 && !p.b.transposed && p.k >= 8 && p.k * p.n * elem_bytes >= kSplitBytes &&
           !runtime::ParallelPool::on_pool_thread();
}

namespace {

// ---- few rows (decoding) ------------------------------------------------------
//
// A handful of rows against a large matrix is bound by memory bandwidth;
// these kernels stream B once, split by columns over the pool.

constexpr std::size_t kFewRows = 4;

// B column-major (column n contiguous over k): dot products.
void columns_avx2(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld, std::size_t k,
                  std::size_t n0, std::size_t n1, float* c, std::size_t c_ld) {
    for (std::size_t n = n0; n < n1; ++n) {
        const float* col = b + n * b_ld;
        __m256 acc[kFewRows][2];
        for (auto& r : acc) r[0] = r[1] = _mm256_setzero_ps();
        std::size_t kk = 0;
        for (; kk + 16 <= k; kk += 16) {
            const __m256 b0 = _mm256_loadu_ps(col + kk), b1 = _mm256_loadu_ps(col + kk + 8);
            for (std::size_t i = 0; i < m; ++i) {
                acc[i][0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * a_ld + kk), b0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * a_ld + kk + 8), b1, acc[i][1]);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            const __m256 s8 = _mm256_add_ps(acc[i][0], acc[i][1]);
            __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
            s4 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
            s4 = _mm_add_ss(s4, _mm_movehdup_ps(s4));
            float sum = _mm_cvtss_f32(s4);
            for (std::size_t r = kk; r < k; ++r) sum += a[i * a_ld + r] * col[r];
            c[i * c_ld + n] = sum;
        }
    }
}

PV_AVX512 void columns_avx512(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld,
                              std::size_t k, std::size_t n0, std::size_t n1, float* c, std::size_t c_ld) {
    const std::size_t full = k / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (k - full)) - 1);
    for (std::size_t n = n0; n < n1; ++n) {
        const float* col = b + n * b_ld;
        __m512 acc[kFewRows];
        for (auto& r : acc) r = _mm512_setzero_ps();
        for (std::size_t kk = 0; kk < full; kk += 16) {
            const __m512 bv = _mm512_loadu_ps(col + kk);
            for (std::size_t i = 0; i < m; ++i) acc[i] = _mm512_fmadd_ps(_mm512_loadu_ps(a + i * a_ld + kk), bv, acc[i]);
        }
        if (full < k) {
            const __m512 bv = _mm512_maskz_loadu_ps(tail, col + full);
            for (std::size_t i = 0; i < m; ++i)
                acc[i] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + i * a_ld + full), bv, acc[i]);
        }
        for (std::size_t i = 0; i < m; ++i) c[i * c_ld + n] = _mm512_reduce_add_ps(acc[i]);
    }
}

// B row-major: rows of B scaled by A's elements and summed, 32 (AVX2) or 64
// (AVX-512) columns at a time.
void rows_avx2(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld, std::size_t k,
               std::size_t n0, std::size_t n1, float* c, std::size_t c_ld) {
    std::size_t n = n0;
    for (; n + 32 <= n1; n += 32) {
        __m256 acc[kFewRows][4];
        for (auto& r : acc)
            for (auto& v : r) v = _mm256_setzero_ps();
        for (std::size_t kk = 0; kk < k; ++kk) {
            const float* row = b + kk * b_ld + n;
            const __m256 b0 = _mm256_loadu_ps(row), b1 = _mm256_loadu_ps(row + 8), b2 = _mm256_loadu_ps(row + 16),
                         b3 = _mm256_loadu_ps(row + 24);
            for (std::size_t i = 0; i < m; ++i) {
                const __m256 av = _mm256_broadcast_ss(a + i * a_ld + kk);
                acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
                acc[i][2] = _mm256_fmadd_ps(av, b2, acc[i][2]);
                acc[i][3] = _mm256_fmadd_ps(av, b3, acc[i][3]);
            }
        }
        for (std::size_t i = 0; i < m; ++i)
            for (int j = 0; j < 4; ++j) _mm256_storeu_ps(c + i * c_ld + n + 8 * j, acc[i][j]);
    }
    if (n < n1) {
        for (std::size_t i = 0; i < m; ++i) {
            float* cr = c + i * c_ld;
            for (std::size_t j = n; j < n1; ++j) cr[j] = 0.0f;
            for (std::size_t kk = 0; kk < k; ++kk) {
                const float av = a[i * a_ld + kk];
                const float* row = b + kk * b_ld;
                for (std::size_t j = n; j < n1; ++j) cr[j] += av * row[j];
            }
        }
    }
}

PV_AVX512 void rows_avx512(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld,
                           std::size_t k, std::size_t n0, std::size_t n1, float* c, std::size_t c_ld) {
    for (std::size_t n = n0; n < n1; n += 64) {
        const std::size_t width = std::min<std::size_t>(64, n1 - n);
        __mmask16 masks[4];
        for (int j = 0; j < 4; ++j) {
            const std::size_t lo = std::min<std::size_t>(width, 16 * j), hi = std::min<std::size_t>(width, 16 * j + 16);
            masks[j] = static_cast<__mmask16>((1u << (hi - lo)) - 1);
        }
        __m512 acc[kFewRows][4];
        for (auto& r : acc)
            for (auto& v : r) v = _mm512_setzero_ps();
        for (std::size_t kk = 0; kk < k; ++kk) {
            const float* row = b + kk * b_ld + n;
            __m512 bv[4];
            for (int j = 0; j < 4; ++j) bv[j] = _mm512_maskz_loadu_ps(masks[j], row + 16 * j);
            for (std::size_t i = 0; i < m; ++i) {
                const __m512 av = _mm512_set1_ps(a[i * a_ld + kk]);
                for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
            }
        }
        for (std::size_t i = 0; i < m; ++i)
            for (int j = 0; j < 4; ++j) _mm512_mask_storeu_ps(c + i * c_ld + n + 16 * j, masks[j], acc[i][j]);
    }
}

// Rows [k0, k1) of B one at a time into the partial sums.
void add_rows(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld, std::size_t k0,
              std::size_t k1, std::size_t n, float* part) {
    for (std::size_t kk = k0; kk < k1; ++kk)
        for (std::size_t i = 0; i < m; ++i) {
            const float av = a[i * a_ld + kk];
            const float* r = b + kk * b_ld;
            float* y = part + i * n;
            for (std::size_t j = 0; j < n; ++j) y[j] += av * r[j];
        }
}

// A row-major B read in order: a slice of B's rows [k0, k1) against the
// matching columns of A, summed into part (m rows of n, zeroed here). Four
// rows of B go together so that each partial sum is loaded and stored once
// per four rows.
void slice_rows_avx2(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld,
                     std::size_t k0, std::size_t k1, std::size_t n, float* part) {
    std::fill(part, part + m * n, 0.0f);
    const std::size_t full = n / 8 * 8;
    std::size_t kk = k0;
    for (; kk + 4 <= k1; kk += 4) {
        const float* r = b + kk * b_ld;
        for (std::size_t i = 0; i < m; ++i) {
            const float* ai = a + i * a_ld + kk;
            const __m256 a0 = _mm256_broadcast_ss(ai), a1 = _mm256_broadcast_ss(ai + 1),
                         a2 = _mm256_broadcast_ss(ai + 2), a3 = _mm256_broadcast_ss(ai + 3);
            float* y = part + i * n;
            for (std::size_t j = 0; j < full; j += 8) {
                __m256 s = _mm256_loadu_ps(y + j);
                s = _mm256_fmadd_ps(a0, _mm256_loadu_ps(r + j), s);
                s = _mm256_fmadd_ps(a1, _mm256_loadu_ps(r + b_ld + j), s);
                s = _mm256_fmadd_ps(a2, _mm256_loadu_ps(r + 2 * b_ld + j), s);
                s = _mm256_fmadd_ps(a3, _mm256_loadu_ps(r + 3 * b_ld + j), s);
                _mm256_storeu_ps(y + j, s);
            }
            for (std::size_t j = full; j < n; ++j)
                y[j] += ai[0] * r[j] + ai[1] * r[b_ld + j] + ai[2] * r[2 * b_ld + j] + ai[3] * r[3 * b_ld + j];
        }
    }
    add_rows(a, a_ld, m, b, b_ld, kk, k1, n, part);
}

PV_AVX512 void slice_rows_avx512(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld,
                                 std::size_t k0, std::size_t k1, std::size_t n, float* part) {
    std::fill(part, part + m * n, 0.0f);
    const std::size_t full = n / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - full)) - 1);
    std::size_t kk = k0;
    for (; kk + 4 <= k1; kk += 4) {
        const float* r = b + kk * b_ld;
        for (std::size_t i = 0; i < m; ++i) {
            const float* ai = a + i * a_ld + kk;
            const __m512 a0 = _mm512_set1_ps(ai[0]), a1 = _mm512_set1_ps(ai[1]), a2 = _mm512_set1_ps(ai[2]),
                         a3 = _mm512_set1_ps(ai[3]);
            float* y = part + i * n;
            std::size_t j = 0;
            for (; j < full; j += 16) {
                __m512 s = _mm512_loadu_ps(y + j);
                s = _mm512_fmadd_ps(a0, _mm512_loadu_ps(r + j), s);
                s = _mm512_fmadd_ps(a1, _mm512_loadu_ps(r + b_ld + j), s);
                s = _mm512_fmadd_ps(a2, _mm512_loadu_ps(r + 2 * b_ld + j), s);
                s = _mm512_fmadd_ps(a3, _mm512_loadu_ps(r + 3 * b_ld + j), s);
                _mm512_storeu_ps(y + j, s);
            }
            if (tail) {
                __m512 s = _mm512_maskz_loadu_ps(tail, y + j);
                s = _mm512_fmadd_ps(a0, _mm512_maskz_loadu_ps(tail, r + j), s);
                s = _mm512_fmadd_ps(a1, _mm512_maskz_loadu_ps(tail, r + b_ld + j), s);
                s = _mm512_fmadd_ps(a2, _mm512_maskz_loadu_ps(tail, r + 2 * b_ld + j), s);
                s = _mm512_fmadd_ps(a3, _mm512_maskz_loadu_ps(tail, r + 3 * b_ld + j), s);
                _mm512_mask_storeu_ps(y + j, tail, s);
            }
        }
    }
    add_rows(a, a_ld, m, b, b_ld, kk, k1, n, part);
}

// One product of few rows against a large row-major B: B's rows split into
// slices read front to back (one stream per slice instead of a strided walk
// down columns), then the slices' partial sums added up by columns.
void split_rows_f32(const float* a, std::size_t a_ld, std::size_t m, const float* b, std::size_t b_ld,
                    std::size_t k, std::size_t n, float* c, bool wide) {
    // Named copies: lambdas cannot capture structured bindings before clang 16.
    const RowSlices slices = row_slices(k, n * sizeof(float), m * n);
    const std::size_t per = slices.per, count = slices.count;
    float* const parts = slices.parts;
    parallel_for(count, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; ++s) {
            const std::size_t k0 = s * per, k1 = std::min(k, k0 + per);
            (wide ? slice_rows_avx512 : slice_rows_avx2)(a, a_ld, m, b, b_ld, k0, k1, n, parts + s * m * n);
        }
    });
    constexpr std::size_t kCols = 256;
    parallel_for((n + kCols - 1) / kCols, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t blk = lo; blk < hi; ++blk) {
            const std::size_t j0 = blk * kCols, j1 = std::min(n, j0 + kCols);
            for (std::size_t i = 0; i < m; ++i) {
                float* out = c + i * n;
                std::copy(parts + i * n + j0, parts + i * n + j1, out + j0);
                for (std::size_t s = 1; s < count; ++s) {
                    const float* ps = parts + (s * m + i) * n;
                    for (std::size_t j = j0; j < j1; ++j) out[j] += ps[j];
                }
            }
        }
    });
}

// True when the few-rows kernels took the product (row-major A, F32, and a
// vector path at the current level).
bool few_rows_f32(const MatmulPlan& p, const float* a, const float* b, float* c) {
    const SimdLevel level = simd_level();
    if (p.m > kFewRows || p.a.transposed || level == SimdLevel::Portable) return false;
    const bool wide = level == SimdLevel::Avx512;
    if (splits_rows(p, sizeof(float))) {
        split_rows_f32(a + p.a_off[0], p.a.ld, p.m, b + p.b_off[0], p.b.ld, p.k, p.n, c, wide);
        return true;
    }
    // Work items are (batch, block of columns), so that many small products
    // (attention heads while decoding) spread over the pool as well.
    constexpr std::size_t kBlock = 64;
    const std::size_t blocks = (p.n + kBlock - 1) / kBlock;
    parallel_for(p.a_off.size() * blocks, grain_for(kBlock * p.k * p.m), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t item = lo; item < hi; ++item) {
            const std::size_t bi = item / blocks, n0 = (item % blocks) * kBlock, n1 = std::min(p.n, n0 + kBlock);
            const float* ab = a + p.a_off[bi];
            const float* bb = b + p.b_off[bi];
            float* cb = c + bi * p.m * p.n;
            if (p.b.transposed) (wide ? columns_avx512 : columns_avx2)(ab, p.a.ld, p.m, bb, p.b.ld, p.k, n0, n1, cb, p.n);
            else (wide ? rows_avx512 : rows_avx2)(ab, p.a.ld, p.m, bb, p.b.ld, p.k, n0, n1, cb, p.n);
        }
    });
    return true;
}

template <typename T>
void run_gemm(const MatmulPlan& p, const T* a, const T* b, T* c) {
    const std::size_t batch = p.a_off.size();
    const std::size_t a_rs = p.a.transposed ? 1 : p.a.ld, a_cs = p.a.transposed ? p.a.ld : 1;
    const std::size_t b_rs = p.b.transposed ? 1 : p.b.ld, b_cs = p.b.transposed ? p.b.ld : 1;
    const std::size_t per = p.m * p.n;
    if (per == 0 || batch == 0) return;
    if (p.k == 0) {
        std::fill(c, c + per * batch, T(0));
        return;
    }
    if constexpr (std::is_same_v<T, float>) {
        if (few_rows_f32(p, a, b, c)) return;
    }
    // A fixed batch threshold, not the pool's size, so that which kernel
    // computes (and rounds) a product does not follow the thread count.
    constexpr std::size_t kSmallBatch = 8;
    const bool small = p.m * p.n * p.k <= (1u << 18);
    if (runtime::ParallelPool::on_pool_thread() || (small && batch >= kSmallBatch)) {
        // Batches of small products: one product per pool task, on our kernel.
        parallel_for(batch, grain_for(p.m * p.n * p.k), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                gemm_portable<T>(p.m, p.n, p.k, a + p.a_off[i], a_rs, a_cs, b + p.b_off[i], b_rs, b_cs, c + i * per);
        });
        return;
    }
    init_blas_threads();
    const auto ta = p.a.transposed ? CblasTrans : CblasNoTrans;
    const auto tb = p.b.transposed ? CblasTrans : CblasNoTrans;
    const int M = static_cast<int>(p.m), N = static_cast<int>(p.n), K = static_cast<int>(p.k);
    for (std::size_t i = 0; i < batch; ++i) {
        if constexpr (std::is_same_v<T, float>)
            cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, 1.0f, a + p.a_off[i], static_cast<int>(p.a.ld),
                        b + p.b_off[i], static_cast<int>(p.b.ld), 0.0f, c + i * per, N);
        else
            cblas_dgemm(CblasRowMajor, ta, tb, M, N, K, 1.0, a + p.a_off[i], static_cast<int>(p.a.ld),
                        b + p.b_off[i], static_cast<int>(p.b.ld), 0.0, c + i * per, N);
    }
}

}  // namespace



}  // namespace detail

namespace {
bool is_float_width(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }
}  // namespace

Tensor matmul(const Tensor& a, const Tensor& b) {
    using namespace detail;
    if (a.defined() && b.defined() && a.dtype() != b.dtype() && is_float_width(a.dtype()) && is_float_width(b.dtype())) {
        // Mixed widths compute in F32: a 16-bit matrix on the right is read
        // in place (as a weight), anything else is widened first.
        if (a.dtype() == DType::F32 && b.rank() == 2 && a.rank() >= 2) {
            require_same_device("matmul", a, b);
            if (a.dims().back() != b.dims()[0]) throw_shape_mismatch("matmul", a.shape(), b.shape());
            return linear(a, b.t());
        }
        return matmul(a.to_dtype(DType::F32), b.to_dtype(DType::F32));
    }
    const MatmulPlan p = plan_matmul(a, b);
    switch (a.dtype()) {
        case DType::F32: {
            Tensor out = empty(p.out_shape, DType::F32);
            run_gemm<float>(p, reinterpret_cast<const float*>(p.a.tensor.storage().data()),
                            reinterpret_cast<const float*>(p.b.tensor.storage().data()), out_data<float>(out));
            return out;
        }
        case DType::F64: {
            Tensor out = empty(p.out_shape, DType::F64);
            run_gemm<double>(p, reinterpret_cast<const double*>(p.a.tensor.storage().data()),
                             reinterpret_cast<const double*>(p.b.tensor.storage().data()), out_data<double>(out));
            return out;
        }
        case DType::BF16:
            if (Tensor out = matmul_bf16_native(p); out.defined()) return out;
            [[fallthrough]];
        case DType::F16: {
            // A matrix on the right is read in place, widened tile by tile;
            // batches are converted, multiplied and rounded back once.
            if (b.rank() == 2) return linear(a, b.t());
            const Tensor af = a.to_dtype(DType::F32), bf = b.to_dtype(DType::F32);
            return matmul(af, bf).to_dtype(a.dtype());
        }
        default: throw_unsupported_dtype("matmul", a.dtype());
    }
}

}  // namespace tensor
