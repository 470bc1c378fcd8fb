// Many activation rows against a 16-bit weight, y = x·wᵀ: each pool task
// takes a tile of 64 weight rows, widens (or, for the BF16 dot products,
// pairs) a block of its columns into a packed panel that stays in the core's
// cache, and runs every activation row of its range through a register
// block of MR rows by the panel's 64 columns. Every output is summed in the
// same order whatever the split, so the result does not follow the pool.

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"

namespace tensor::detail {
namespace {

constexpr std::size_t kPanelCols = 64;  // weight rows per tile
constexpr std::size_t kStripCols = 16;  // weight rows per strip of the AVX2 blocks
// Weight columns per panel (even): 64 KiB of widened F32, or of BF16 pairs.
constexpr std::size_t kPanelDepth = 256;
constexpr std::size_t kPairedDepth = 512;
constexpr std::size_t kRowsPerTask = 192;  // activation rows per task, when tiles alone are few

// The weight's rows [r0, r0 + rows) at columns [c0, c0 + depth), widened to
// F32 into the panel: column p of the block and weight row j at p * 64 + j,
// or, in strips (the AVX2 blocks, which take 16 weight rows at a time), at
// ((j / 16) * depth + p) * 16 + j % 16, so that each strip is read in
// memory order. Rows past `rows` are zero.
void pack_f32(const Tensor& w, std::size_t r0, std::size_t rows, std::size_t c0, std::size_t depth, bool strips,
              float* panel, float* scratch) {
    const std::byte* base = w.storage().data();
    const DType dt = w.dtype();
    const std::size_t esize = dtype_size(dt);
    const std::size_t rs = w.strides()[0], cs = w.strides()[1], start = w.layout().start_offset();
    if (rows < kPanelCols) std::fill(panel, panel + depth * kPanelCols, 0.0f);
    const auto at = [&](std::size_t p, std::size_t j) {
        return strips ? ((j / kStripCols) * depth + p) * kStripCols + j % kStripCols : p * kPanelCols + j;
    };
    if (rs == 1 && rows > 1) {
        // A view of a [k, n] matrix: each panel row is a run of the weight.
        for (std::size_t p = 0; p < depth; ++p) {
            to_f32(base + (start + r0 + (c0 + p) * cs) * esize, dt, scratch, rows);
            for (std::size_t j0 = 0; j0 < rows; j0 += kStripCols)
                std::copy(scratch + j0, scratch + std::min(rows, j0 + kStripCols), panel + at(p, j0));
        }
        return;
    }
    for (std::size_t j = 0; j < rows; ++j) {
        const std::size_t row = start + (r0 + j) * rs + c0 * cs;
        if (cs == 1) {
            to_f32(base + row * esize, dt, scratch, depth);
        } else {
            for (std::size_t p = 0; p < depth; ++p) to_f32(base + (row + p * cs) * esize, dt, scratch + p, 1);
        }
        for (std::size_t p = 0; p < depth; ++p) panel[at(p, j)] = scratch[p];
    }
}

// The same for the BF16 dot products: panel[(p / 2) * 128 + j * 2 + p % 2]
// holds the BF16 value at column p, row j (pairs of columns side by side, a
// zero after an odd depth).
void pack_bf16_pairs(const Tensor& w, std::size_t r0, std::size_t rows, std::size_t c0, std::size_t depth,
                     std::uint16_t* panel) {
    const auto* base = reinterpret_cast<const std::uint16_t*>(w.storage().data());
    const std::size_t rs = w.strides()[0], cs = w.strides()[1], start = w.layout().start_offset();
    const std::size_t pairs = (depth + 1) / 2;
    if (rows < kPanelCols || depth % 2) std::fill(panel, panel + pairs * 2 * kPanelCols, std::uint16_t{0});
    for (std::size_t j = 0; j < rows; ++j) {
        const std::uint16_t* src = base + start + (r0 + j) * rs + c0 * cs;
        std::uint16_t* dst = panel + j * 2;
        if (cs == 1) {
            std::size_t p = 0;
            for (; p + 2 <= depth; p += 2) {
                std::uint32_t two;
                std::memcpy(&two, src + p, 4);
                std::memcpy(dst + (p / 2) * 2 * kPanelCols, &two, 4);
            }
            if (p < depth) dst[(p / 2) * 2 * kPanelCols] = src[p];
        } else {
            for (std::size_t p = 0; p < depth; ++p) dst[(p / 2) * 2 * kPanelCols + p % 2] = src[p * cs];
        }
    }
}

// ---- register blocks: c[i][0, cols) (+)= a_i · panel for MR rows of a ------

template <int MR>
void block_avx2(const float* a, std::size_t lda, const float* panel, std::size_t depth, float* c, std::size_t ldc,
                std::size_t cols, bool add) {
    // Four strips of 16 columns: 12 accumulators, two panel loads and one
    // broadcast fit the 16 registers.
    for (std::size_t s = 0; s < kPanelCols && s < cols; s += kStripCols) {
        __m256 acc[MR][2];
        for (auto& r : acc) r[0] = r[1] = _mm256_setzero_ps();
        const float* b = panel + s * depth;
        for (std::size_t p = 0; p < depth; ++p) {
            if (s == 0 && p % 16 == 0)
                for (int i = 0; i < MR; ++i) _mm_prefetch(reinterpret_cast<const char*>(a + (MR + i) * lda + p) + 64, _MM_HINT_T0);
            const __m256 b0 = _mm256_loadu_ps(b + p * kStripCols), b1 = _mm256_loadu_ps(b + p * kStripCols + 8);
            for (int i = 0; i < MR; ++i) {
                const __m256 av = _mm256_broadcast_ss(a + i * lda + p);
                acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
            }
        }
        for (int h = 0; h < 2; ++h) {
            const std::size_t lo = s + 8 * h;
            if (lo >= cols) break;
            const std::size_t left = std::min<std::size_t>(8, cols - lo);
            const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), lanes);
            for (int i = 0; i < MR; ++i) {
                float* out = c + i * ldc + lo;
                __m256 v = acc[i][h];
                if (left == 8) {
                    // Masked stores are slow on some processors: only at the edge.
                    if (add) v = _mm256_add_ps(v, _mm256_loadu_ps(out));
                    _mm256_storeu_ps(out, v);
                } else {
                    if (add) v = _mm256_add_ps(v, _mm256_maskload_ps(out, mask));
                    _mm256_maskstore_ps(out, mask, v);
                }
            }
        }
    }
}

inline __mmask16 col_mask(std::size_t cols, std::size_t lo) {
    if (cols <= lo) return 0;
    const std::size_t left = std::min<std::size_t>(16, cols - lo);
    return static_cast<__mmask16>((1u << left) - 1);
}

template <int MR>
PV_AVX512 void block_avx512(const float* a, std::size_t lda, const float* panel, std::size_t depth, float* c,
                            std::size_t ldc, std::size_t cols, bool add) {
    __m512 acc[MR][4];
    for (auto& r : acc)
        for (auto& v : r) v = _mm512_setzero_ps();
    for (std::size_t p = 0; p < depth; ++p) {
        if (p % 16 == 0)
            for (int i = 0; i < MR; ++i) _mm_prefetch(reinterpret_cast<const char*>(a + (MR + i) * lda + p) + 64, _MM_HINT_T0);
        const float* b = panel + p * kPanelCols;
        const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16), b2 = _mm512_loadu_ps(b + 32),
                     b3 = _mm512_loadu_ps(b + 48);
        for (int i = 0; i < MR; ++i) {
            const __m512 av = _mm512_set1_ps(a[i * lda + p]);
            acc[i][0] = _mm512_fmadd_ps(av, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(av, b1, acc[i][1]);
            acc[i][2] = _mm512_fmadd_ps(av, b2, acc[i][2]);
            acc[i][3] = _mm512_fmadd_ps(av, b3, acc[i][3]);
        }
    }
    for (int j = 0; j < 4; ++j) {
        const __mmask16 mask = col_mask(cols, 16 * static_cast<std::size_t>(j));
        if (!mask) break;
        for (int i = 0; i < MR; ++i) {
            float* out = c + i * ldc + 16 * j;
            __m512 v = acc[i][j];
            if (add) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, out));
            _mm512_mask_storeu_ps(out, mask, v);
        }
    }
}

#define PV_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512bf16,fma,f16c")))

// One step of the BF16 block: two columns of the panel against the MR
// broadcast pairs of a.
template <int MR>
PV_AVX512_BF16 inline void bf16_step(__m512 (&acc)[MR][4], const std::uint16_t* b, const std::uint32_t* pairs) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b), b1 = (__m512bh)_mm512_loadu_si512(b + 32),
                   b2 = (__m512bh)_mm512_loadu_si512(b + 64), b3 = (__m512bh)_mm512_loadu_si512(b + 96);
    for (int i = 0; i < MR; ++i) {
        const __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(pairs[i]));
        acc[i][0] = _mm512_dpbf16_ps(acc[i][0], av, b0);
        acc[i][1] = _mm512_dpbf16_ps(acc[i][1], av, b1);
        acc[i][2] = _mm512_dpbf16_ps(acc[i][2], av, b2);
        acc[i][3] = _mm512_dpbf16_ps(acc[i][3], av, b3);
    }
}

// BF16 rows of a against the paired panel: each step takes two columns.
template <int MR>
PV_AVX512_BF16 void block_bf16(const std::uint16_t* a, std::size_t lda, const std::uint16_t* panel, std::size_t depth,
                               float* c, std::size_t ldc, std::size_t cols, bool add) {
    __m512 acc[MR][4];
    for (auto& r : acc)
        for (auto& v : r) v = _mm512_setzero_ps();
    const std::size_t even = depth / 2 * 2;
    std::uint32_t pairs[MR];
    for (std::size_t p = 0; p < even; p += 2) {
        // The next block's rows, a line ahead: they start new short streams.
        if (p % 32 == 0)
            for (int i = 0; i < MR; ++i) _mm_prefetch(reinterpret_cast<const char*>(a + (MR + i) * lda + p) + 64, _MM_HINT_T0);
        for (int i = 0; i < MR; ++i) std::memcpy(&pairs[i], a + i * lda + p, 4);
        bf16_step<MR>(acc, panel + p * kPanelCols, pairs);
    }
    if (even < depth) {
        for (int i = 0; i < MR; ++i) pairs[i] = a[i * lda + even];
        bf16_step<MR>(acc, panel + even * kPanelCols, pairs);
    }
    for (int j = 0; j < 4; ++j) {
        const __mmask16 mask = col_mask(cols, 16 * static_cast<std::size_t>(j));
        if (!mask) break;
        for (int i = 0; i < MR; ++i) {
            float* out = c + i * ldc + 16 * j;
            __m512 v = acc[i][j];
            if (add) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, out));
            _mm512_mask_storeu_ps(out, mask, v);
        }
    }
}

template <typename T>
using BlockKernel = void (*)(const T*, std::size_t, const T*, std::size_t, float*, std::size_t, std::size_t, bool);

constexpr int kMaxBlockRows = 6;

// The kernels for 1..6 rows of a, indexed by rows - 1.
template <typename T, BlockKernel<T> (*Pick)(int)>
void run_rows(const T* a, std::size_t lda, std::size_t m, const T* panel, std::size_t depth, float* c,
              std::size_t ldc, std::size_t cols, bool add) {
    std::size_t i = 0;
    for (; i + kMaxBlockRows <= m; i += kMaxBlockRows) Pick(kMaxBlockRows)(a + i * lda, lda, panel, depth, c + i * ldc, ldc, cols, add);
    if (i < m) Pick(static_cast<int>(m - i))(a + i * lda, lda, panel, depth, c + i * ldc, ldc, cols, add);
}

BlockKernel<float> pick_avx2(int rows) {
    static constexpr BlockKernel<float> k[] = {block_avx2<1>, block_avx2<2>, block_avx2<3>, block_avx2<4>, block_avx2<5>, block_avx2<6>};
    return k[rows - 1];
}
BlockKernel<float> pick_avx512(int rows) {
    static constexpr BlockKernel<float> k[] = {block_avx512<1>, block_avx512<2>, block_avx512<3>,
                                               block_avx512<4>, block_avx512<5>, block_avx512<6>};
    return k[rows - 1];
}
BlockKernel<std::uint16_t> pick_bf16(int rows) {
    static constexpr BlockKernel<std::uint16_t> k[] = {block_bf16<1>, block_bf16<2>, block_bf16<3>,
                                                       block_bf16<4>, block_bf16<5>, block_bf16<6>};
    return k[rows - 1];
}

// The tasks: (tile of weight rows, range of activation rows); `body` gets
// the tile's first weight row and row count and the activation range.
template <typename F>
void for_tiles(std::size_t m, std::size_t n, F&& body) {
    const std::size_t tiles = (n + kPanelCols - 1) / kPanelCols;
    const std::size_t threads = runtime::parallel_pool().threads();
    // Split the activation rows only when the tiles alone leave threads idle.
    std::size_t row_parts = 1;
    if (tiles < threads * 4) row_parts = std::clamp<std::size_t>(threads * 4 / tiles, 1, (m + kRowsPerTask - 1) / kRowsPerTask);
    const std::size_t per = (m + row_parts - 1) / row_parts;
    parallel_for(tiles * row_parts, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            const std::size_t tile = t / row_parts, part = t % row_parts;
            const std::size_t r0 = tile * kPanelCols, i0 = part * per;
            if (i0 >= m) continue;
            body(r0, std::min(kPanelCols, n - r0), i0, std::min(m, i0 + per));
        }
    });
}

}  // namespace

bool panel_product_f32(const float* x, std::size_t m, std::size_t k, const Tensor& w, float* out) {
    const SimdLevel level = simd_level();
    if (level == SimdLevel::Portable) return false;
    const std::size_t n = w.dims()[0];
    for_tiles(m, n, [&](std::size_t r0, std::size_t rows, std::size_t i0, std::size_t i1) {
        thread_local std::vector<float> panel, scratch;
        panel.resize(kPanelDepth * kPanelCols);
        scratch.resize(std::max(kPanelDepth, kPanelCols));
        for (std::size_t c0 = 0; c0 < k; c0 += kPanelDepth) {
            const std::size_t depth = std::min(kPanelDepth, k - c0);
            pack_f32(w, r0, rows, c0, depth, level == SimdLevel::Avx2, panel.data(), scratch.data());
            if (level == SimdLevel::Avx512)
                run_rows<float, pick_avx512>(x + i0 * k + c0, k, i1 - i0, panel.data(), depth, out + i0 * n + r0, n, rows, c0 > 0);
            else
                run_rows<float, pick_avx2>(x + i0 * k + c0, k, i1 - i0, panel.data(), depth, out + i0 * n + r0, n, rows, c0 > 0);
        }
    });
    return true;
}

bool panel_product_bf16(const std::uint16_t* x, std::size_t m, std::size_t k, const Tensor& w, float* out) {
    if (!has_avx512_bf16() || w.dtype() != DType::BF16) return false;
    const std::size_t n = w.dims()[0];
    for_tiles(m, n, [&](std::size_t r0, std::size_t rows, std::size_t i0, std::size_t i1) {
        thread_local std::vector<std::uint16_t> panel;
        panel.resize(kPairedDepth * kPanelCols);
        for (std::size_t c0 = 0; c0 < k; c0 += kPairedDepth) {
            const std::size_t depth = std::min(kPairedDepth, k - c0);
            pack_bf16_pairs(w, r0, rows, c0, depth, panel.data());
            run_rows<std::uint16_t, pick_bf16>(x + i0 * k + c0, k, i1 - i0, panel.data(), depth, out + i0 * n + r0, n, rows,
                                               c0 > 0);
        }
    });
    return true;
}

}  // namespace tensor::detail
