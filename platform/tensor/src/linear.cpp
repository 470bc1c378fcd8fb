// The product of a linear layer with a float weight, y = x·Wᵀ (+ bias), F32
// accumulation. F32 weights go to matmul; 16-bit weights are read where they
// lie: a few rows by dot products that widen the weight on the fly (one BF16
// row against a BF16 weight on the processor's BF16 dot products), more
// rows in packed panels (panel_product.cpp; BF16 rows against a BF16 weight
// on the processor's BF16 dot products), and at the portable level by
// widening the weight tile by tile into a small F32 buffer.

#include "platform/tensor/matmul.hpp"

#include "platform/tensor/elementwise.hpp"

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"

namespace tensor {
namespace detail {
namespace {

constexpr std::size_t kFewRows = 4;

// ---- a few rows against 16-bit weight rows --------------------------------

template <bool kBf16>
inline __m256 widen8(const std::uint16_t* p) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kBf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    else return _mm256_cvtph_ps(h);
}

template <bool kBf16>
PV_AVX512 inline __m512 widen16(__m256i h) {
    if constexpr (kBf16) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    else return _mm512_cvtph_ps(h);
}

template <bool kBf16>
inline float widen1(std::uint16_t h) {
    if constexpr (kBf16) return bf16_to_f32(h);
    else return f16_to_f32(h);
}

// The weight streams from memory: fetch a little ahead of the loads.
constexpr std::size_t kPrefetchBytes = 1024;
// One row against the weight reads it as a single stream: further ahead,
// into the first-level cache only (fetching into every level slowed the
// stream from memory by 10-15%). R rows read at once share that distance:
// four streams each fetched as far ahead crowd that cache, and a long row's
// x beside them (10-25% slower).
constexpr std::size_t kStreamAhead = 8192;
template <int R>
inline void stream_fetch(const char* p) { _mm_prefetch(p + kStreamAhead / R, _MM_HINT_NTA); }

// out[i * ldo + r] = x_i · w_r for weight rows r in [r0, r1) and the m
// (at most kFewRows) rows of x (F32, row length k).
template <bool kBf16>
void dots_portable(const float* x, std::size_t m, std::size_t k, const std::uint16_t* w, std::size_t w_ld,
                   std::size_t r0, std::size_t r1, float* out, std::size_t ldo) {
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint16_t* wr = w + r * w_ld;
        for (std::size_t i = 0; i < m; ++i) {
            float s = 0;
            for (std::size_t j = 0; j < k; ++j) s += x[i * k + j] * widen1<kBf16>(wr[j]);
            out[i * ldo + r] = s;
        }
    }
}

template <bool kBf16>
void dots_avx2(const float* x, std::size_t m, std::size_t k, const std::uint16_t* w, std::size_t w_ld,
               std::size_t r0, std::size_t r1, float* out, std::size_t ldo) {
    const std::size_t full = k / 16 * 16;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint16_t* wr = w + r * w_ld;
        __m256 acc[kFewRows][2];
        for (auto& a : acc) a[0] = a[1] = _mm256_setzero_ps();
        for (std::size_t j = 0; j < full; j += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(wr + j) + kPrefetchBytes, _MM_HINT_T0);
            const __m256 w0 = widen8<kBf16>(wr + j), w1 = widen8<kBf16>(wr + j + 8);
            for (std::size_t i = 0; i < m; ++i) {
                acc[i][0] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i * k + j), w0, acc[i][0]);
                acc[i][1] = _mm256_fmadd_ps(_mm256_loadu_ps(x + i * k + j + 8), w1, acc[i][1]);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            float s = simd::hsum8(_mm256_add_ps(acc[i][0], acc[i][1]));
            for (std::size_t j = full; j < k; ++j) s += x[i * k + j] * widen1<kBf16>(wr[j]);
            out[i * ldo + r] = s;
        }
    }
}

template <bool kBf16>
PV_AVX512 void dots_avx512(const float* x, std::size_t m, std::size_t k, const std::uint16_t* w, std::size_t w_ld,
                           std::size_t r0, std::size_t r1, float* out, std::size_t ldo) {
    const std::size_t full = k / 32 * 32;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint16_t* wr = w + r * w_ld;
        __m512 acc[kFewRows][2];
        for (auto& a : acc) a[0] = a[1] = _mm512_setzero_ps();
        for (std::size_t j = 0; j < full; j += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(wr + j) + kPrefetchBytes, _MM_HINT_T0);
            const __m512i h = _mm512_loadu_si512(wr + j);
            const __m512 w0 = widen16<kBf16>(_mm512_castsi512_si256(h));
            const __m512 w1 = widen16<kBf16>(_mm512_extracti64x4_epi64(h, 1));
            for (std::size_t i = 0; i < m; ++i) {
                acc[i][0] = _mm512_fmadd_ps(_mm512_loadu_ps(x + i * k + j), w0, acc[i][0]);
                acc[i][1] = _mm512_fmadd_ps(_mm512_loadu_ps(x + i * k + j + 16), w1, acc[i][1]);
            }
        }
        // The tail (under 32 values) in at most two masked steps of 16.
        for (std::size_t j = full; j < k; j += 16) {
            const std::size_t left = std::min<std::size_t>(16, k - j);
            const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1);
            const __m512 wv = widen16<kBf16>(_mm256_maskz_loadu_epi16(mask, wr + j));
            for (std::size_t i = 0; i < m; ++i)
                acc[i][0] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, x + i * k + j), wv, acc[i][0]);
        }
        for (std::size_t i = 0; i < m; ++i) out[i * ldo + r] = _mm512_reduce_add_ps(_mm512_add_ps(acc[i][0], acc[i][1]));
    }
}

// One F32 row against BF16 weight rows. Each 32-bit lane of the weight
// holds two values, which widen without a shuffle: the low one by a shift,
// the high one by a mask. x is split to match once per call (pair_split),
// so every load of 16 or 32 weights meets two plain loads of x.

// x in blocks of `block` values, each block's even-indexed values and then its
// odd-indexed ones; a tail under one block stays as it is.
void pair_split(const float* x, std::size_t k, std::size_t block, float* dst) {
    const std::size_t full = k / block * block, half = block / 2;
    for (std::size_t b = 0; b < full; b += block)
        for (std::size_t i = 0; i < half; ++i) {
            dst[b + i] = x[b + 2 * i];
            dst[b + half + i] = x[b + 2 * i + 1];
        }
    std::copy(x + full, x + k, dst + full);
}

// One step of a one-row kernel: kValues weights of each of R rows into
// kSums of the row's sums from acc[i][q] on. F16 weights widen by the
// processor's conversion into one sum; BF16 weights widen in pairs against
// the split x into two, or (WidenStep512) each by a shift into one.
struct F16Step256 {
    static constexpr std::size_t kValues = 8;
    static constexpr int kSums = 1;
    template <int R>
    static void step(const float* x, const std::uint16_t* const* wr, std::size_t j, __m256 (*acc)[8 / R], int q) {
        const __m256 xv = _mm256_loadu_ps(x + j);
        for (int i = 0; i < R; ++i) acc[i][q] = _mm256_fmadd_ps(xv, widen8<false>(wr[i] + j), acc[i][q]);
    }
    static float value(std::uint16_t h) { return f16_to_f32(h); }
};

struct PairStep256 {
    static constexpr std::size_t kValues = 16;
    static constexpr int kSums = 2;
    template <int R>
    static void step(const float* xs, const std::uint16_t* const* wr, std::size_t j, __m256 (*acc)[8 / R], int q) {
        const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
        const __m256 even = _mm256_loadu_ps(xs + j), odd = _mm256_loadu_ps(xs + j + 8);
        for (int i = 0; i < R; ++i) {
            const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[i] + j));
            acc[i][q] = _mm256_fmadd_ps(even, _mm256_castsi256_ps(_mm256_slli_epi32(h, 16)), acc[i][q]);
            acc[i][q + 1] = _mm256_fmadd_ps(odd, _mm256_castsi256_ps(_mm256_and_si256(h, high)), acc[i][q + 1]);
        }
    }
    static float value(std::uint16_t h) { return bf16_to_f32(h); }
};

template <bool Bf16>
struct WidenStep512 {
    static constexpr std::size_t kValues = 16;
    static constexpr int kSums = 1;
    static constexpr bool kBf16 = Bf16;
    template <int R>
    PV_AVX512 __attribute__((always_inline)) static void step(const float* x, const std::uint16_t* const* wr, std::size_t j,
                                                              __m512 (*acc)[8 / R], int q) {
        const __m512 xv = _mm512_loadu_ps(x + j);
        for (int i = 0; i < R; ++i)
            acc[i][q] = _mm512_fmadd_ps(xv, widen16<kBf16>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[i] + j))), acc[i][q]);
    }
};

struct PairStep512 {
    static constexpr std::size_t kValues = 32;
    static constexpr int kSums = 2;
    static constexpr bool kBf16 = true;
    template <int R>
    PV_AVX512 __attribute__((always_inline)) static void step(const float* xs, const std::uint16_t* const* wr, std::size_t j,
                                                              __m512 (*acc)[8 / R], int q) {
        const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
        const __m512 even = _mm512_loadu_ps(xs + j), odd = _mm512_loadu_ps(xs + j + 16);
        for (int i = 0; i < R; ++i) {
            const __m512i h = _mm512_loadu_si512(wr[i] + j);
            acc[i][q] = _mm512_fmadd_ps(even, _mm512_castsi512_ps(_mm512_slli_epi32(h, 16)), acc[i][q]);
            acc[i][q + 1] = _mm512_fmadd_ps(odd, _mm512_castsi512_ps(_mm512_and_si512(h, high)), acc[i][q + 1]);
        }
    }
};

// One row of x against R weight rows at a time. Each weight row is read as
// one stream in memory order, which the processor fetches best; eight sums
// in flight hide the FMA's latency (four left the core half idle). R = 1
// while x fits the first-level cache beside the stream; for longer rows,
// four weight rows share each load of x (more streams from memory at once;
// a row apart they slow down shorter rows).
constexpr std::size_t kFourRowsFrom = 8192;

template <typename Step, int R>
void rows_avx2(const float* x, std::size_t k, const std::uint16_t* w, std::size_t w_ld, std::size_t r0, std::size_t r1,
               float* out) {
    constexpr int kSums = 8 / R;
    constexpr std::size_t kStep = Step::kValues * kSums / Step::kSums;
    const std::size_t full = k / kStep * kStep, steps = k / Step::kValues * Step::kValues;
    std::size_t r = r0;
    for (; r + R <= r1; r += R) {
        const std::uint16_t* wr[R];
        __m256 acc[R][kSums];
        for (int i = 0; i < R; ++i) {
            wr[i] = w + (r + i) * w_ld;
            for (auto& a : acc[i]) a = _mm256_setzero_ps();
        }
        for (std::size_t j = 0; j < full; j += kStep) {
            for (int i = 0; i < R; ++i)
                for (std::size_t l = 0; l < kStep * 2; l += 64) stream_fetch<R>(reinterpret_cast<const char*>(wr[i] + j) + l);
            for (int q = 0; q < kSums; q += Step::kSums) Step::template step<R>(x, wr, j + Step::kValues * (q / Step::kSums), acc, q);
        }
        for (std::size_t j = full; j < steps; j += Step::kValues) Step::template step<R>(x, wr, j, acc, 0);
        for (int i = 0; i < R; ++i) {
            __m256 total = acc[i][0];
            for (int q = 1; q < kSums; ++q) total = _mm256_add_ps(total, acc[i][q]);
            float sum = detail::simd::hsum8(total);
            for (std::size_t j = steps; j < k; ++j) sum += x[j] * Step::value(wr[i][j]);
            out[r + i] = sum;
        }
    }
    if constexpr (R > 1)
        if (r < r1) rows_avx2<Step, 1>(x, k, w, w_ld, r, r1, out);
}

template <typename Step, int R>
PV_AVX512 void rows_avx512(const float* x, std::size_t k, const std::uint16_t* w, std::size_t w_ld, std::size_t r0,
                           std::size_t r1, float* out) {
    constexpr int kSums = 8 / R;
    constexpr std::size_t kStep = Step::kValues * kSums / Step::kSums;
    const std::size_t full = k / kStep * kStep, steps = k / Step::kValues * Step::kValues;
    std::size_t r = r0;
    for (; r + R <= r1; r += R) {
        const std::uint16_t* wr[R];
        __m512 acc[R][kSums];
        for (int i = 0; i < R; ++i) {
            wr[i] = w + (r + i) * w_ld;
            for (auto& a : acc[i]) a = _mm512_setzero_ps();
        }
        for (std::size_t j = 0; j < full; j += kStep) {
            for (int i = 0; i < R; ++i)
                for (std::size_t l = 0; l < kStep * 2; l += 64) stream_fetch<R>(reinterpret_cast<const char*>(wr[i] + j) + l);
            for (int q = 0; q < kSums; q += Step::kSums) Step::template step<R>(x, wr, j + Step::kValues * (q / Step::kSums), acc, q);
        }
        for (std::size_t j = full; j < steps; j += Step::kValues) Step::template step<R>(x, wr, j, acc, 0);
        // The tail (x's own order) in masked steps of 16.
        for (std::size_t j = steps; j < k; j += 16) {
            const std::size_t left = std::min<std::size_t>(16, k - j);
            const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1);
            const __m512 xv = _mm512_maskz_loadu_ps(mask, x + j);
            for (int i = 0; i < R; ++i)
                acc[i][0] = _mm512_fmadd_ps(xv, widen16<Step::kBf16>(_mm256_maskz_loadu_epi16(mask, wr[i] + j)), acc[i][0]);
        }
        for (int i = 0; i < R; ++i) {
            __m512 total = acc[i][0];
            for (int q = 1; q < kSums; ++q) total = _mm512_add_ps(total, acc[i][q]);
            out[r + i] = _mm512_reduce_add_ps(total);
        }
    }
    if constexpr (R > 1)
        if (r < r1) rows_avx512<Step, 1>(x, k, w, w_ld, r, r1, out);
}

using RowKernel = void (*)(const float*, std::size_t, const std::uint16_t*, std::size_t, std::size_t, std::size_t, float*);

template <typename Step256, typename Step512>
RowKernel row_kernel(bool wide, bool four) {
    if (wide) return four ? rows_avx512<Step512, 4> : rows_avx512<Step512, 1>;
    return four ? rows_avx2<Step256, 4> : rows_avx2<Step256, 1>;
}

// One BF16 row of x against BF16 weight rows on the processor's BF16 dot
// products: exact products summed in F32, one instruction per 32 weights
// and x's row half the bytes of its F32 widening. R weight rows at a time,
// as rows_avx512.
#define PV_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16,fma")))

template <int R>
PV_BF16 void rows_dpbf16(const std::uint16_t* x, std::size_t k, const std::uint16_t* w, std::size_t w_ld, std::size_t r0,
                         std::size_t r1, float* out) {
    constexpr int kSums = 4 / R;
    constexpr std::size_t kStep = 32 * kSums;
    const std::size_t full = k / kStep * kStep;
    std::size_t r = r0;
    for (; r + R <= r1; r += R) {
        const std::uint16_t* wr[R];
        __m512 acc[R][kSums];
        for (int i = 0; i < R; ++i) {
            wr[i] = w + (r + i) * w_ld;
            for (auto& a : acc[i]) a = _mm512_setzero_ps();
        }
        for (std::size_t j = 0; j < full; j += kStep) {
            for (int i = 0; i < R; ++i)
                for (std::size_t l = 0; l < kStep * 2; l += 64) stream_fetch<R>(reinterpret_cast<const char*>(wr[i] + j) + l);
            for (int q = 0; q < kSums; ++q) {
                const __m512bh xv = (__m512bh)_mm512_loadu_si512(x + j + 32 * q);
                for (int i = 0; i < R; ++i) acc[i][q] = _mm512_dpbf16_ps(acc[i][q], xv, (__m512bh)_mm512_loadu_si512(wr[i] + j + 32 * q));
            }
        }
        for (std::size_t j = full; j < k; j += 32) {
            const std::size_t left = std::min<std::size_t>(32, k - j);
            const __mmask32 mask = static_cast<__mmask32>((std::uint64_t{1} << left) - 1);
            const __m512bh xv = (__m512bh)_mm512_maskz_loadu_epi16(mask, x + j);
            for (int i = 0; i < R; ++i) acc[i][0] = _mm512_dpbf16_ps(acc[i][0], xv, (__m512bh)_mm512_maskz_loadu_epi16(mask, wr[i] + j));
        }
        for (int i = 0; i < R; ++i) {
            __m512 total = acc[i][0];
            for (int q = 1; q < kSums; ++q) total = _mm512_add_ps(total, acc[i][q]);
            out[r + i] = _mm512_reduce_add_ps(total);
        }
    }
    if constexpr (R > 1)
        if (r < r1) rows_dpbf16<1>(x, k, w, w_ld, r, r1, out);
}

using DotsKernel = void (*)(const float*, std::size_t, std::size_t, const std::uint16_t*, std::size_t, std::size_t,
                            std::size_t, float*, std::size_t);

template <bool kBf16>
DotsKernel dots_for(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512: return dots_avx512<kBf16>;
        case SimdLevel::Avx2: return dots_avx2<kBf16>;
        default: return dots_portable<kBf16>;
    }
}

// body(r0, r1) over runs of whole weight rows covering [0, n), about 16 per
// pool thread: short enough that the threads end together (with 4, reading
// from memory was 7-9% slower at 8 threads), and at least the four rows the
// kernels for long rows take at a time. Each thread starts on the same
// rows every call, so that a weight read again (the next token's step) is
// met in that core's cache where it fits.
template <typename F>
void for_row_runs(std::size_t n, F&& body) {
    auto& pool = runtime::parallel_pool();
    const std::size_t per = std::clamp<std::size_t>(n / (pool.threads() * 16), 4, 256);
    pool.for_slices((n + per - 1) / per, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) body(t * per, std::min(n, (t + 1) * per));
    });
}

// The first value of a 16-bit weight, whose rows lie w.strides()[0] apart.
const std::uint16_t* first_of(const Tensor& w) {
    return reinterpret_cast<const std::uint16_t*>(w.storage().data()) + w.layout().start_offset();
}

// One BF16 row of x against a BF16 weight with contiguous rows, on the
// processor's BF16 dot products.
void one_row_bf16(const std::uint16_t* x, std::size_t k, const Tensor& w, float* out) {
    const std::uint16_t* wp = first_of(w);
    const std::size_t w_ld = w.strides()[0];
    const auto row = k >= kFourRowsFrom ? rows_dpbf16<4> : rows_dpbf16<1>;
    for_row_runs(w.dims()[0], [&](std::size_t r0, std::size_t r1) { row(x, k, wp, w_ld, r0, r1, out); });
}

// One F32 row against a 16-bit weight with contiguous rows, at the AVX2
// level or above.
void one_row_16bit(const float* x, std::size_t k, const Tensor& w, float* out) {
    const std::uint16_t* wp = first_of(w);
    const std::size_t w_ld = w.strides()[0];
    const bool wide = simd_level() == SimdLevel::Avx512, four = k >= kFourRowsFrom;
    RowKernel row = row_kernel<F16Step256, WidenStep512<false>>(wide, four);
    if (w.dtype() == DType::BF16 && wide && !four) {
        // One row at a time, 512 bits wide: BF16 widens by a shift as F16
        // does (up to 18% faster than the pairs, which pay where four rows
        // share each load of x, and at AVX2).
        row = rows_avx512<WidenStep512<true>, 1>;
    } else if (w.dtype() == DType::BF16) {
        // Aligned to a cache line: a 64-byte load across two lines costs
        // twice (the 512-bit kernel ran at half speed).
        thread_local std::vector<float> split;
        if (split.size() < k + 16) split.resize(k + 16);
        float* xs = split.data() + (16 - reinterpret_cast<std::uintptr_t>(split.data()) / 4 % 16) % 16;
        pair_split(x, k, wide ? PairStep512::kValues : PairStep256::kValues, xs);
        x = xs;
        row = row_kernel<PairStep256, PairStep512>(wide, four);
    }
    for_row_runs(w.dims()[0], [&](std::size_t r0, std::size_t r1) { row(x, k, wp, w_ld, r0, r1, out); });
}

void few_rows_16bit(const float* x, std::size_t m, std::size_t k, const Tensor& w, float* out) {
    const SimdLevel level = simd_level();
    if (m == 1 && level != SimdLevel::Portable) return one_row_16bit(x, k, w, out);
    const std::size_t n = w.dims()[0], w_ld = w.strides()[0];
    const std::uint16_t* wp = first_of(w);
    const DotsKernel dots = w.dtype() == DType::BF16 ? dots_for<true>(level) : dots_for<false>(level);
    for_row_runs(n, [&](std::size_t r0, std::size_t r1) { dots(x, m, k, wp, w_ld, r0, r1, out, n); });
}

// ---- more rows at the portable level: the weight widened tile by tile -----------
//
// Each pool task widens a tile of weight rows into an F32 buffer of its own
// (a few hundred KiB, in the core's cache), then multiplies every activation
// row with it.

constexpr std::size_t kTileRows = 16;

// Weight rows [r0, r0 + rows) of w (any layout) widened into dst (rows x k).
void widen_rows(const Tensor& w, std::size_t r0, std::size_t rows, float* dst) {
    const std::size_t k = w.dims()[1];
    const std::byte* base = w.storage().data();
    const std::size_t esize = dtype_size(w.dtype());
    const std::size_t rs = w.strides()[0], cs = w.strides()[1], start = w.layout().start_offset();
    if (cs == 1) {
        for (std::size_t j = 0; j < rows; ++j) to_f32(base + (start + (r0 + j) * rs) * esize, w.dtype(), dst + j * k, k);
        return;
    }
    // A transposed weight (a view of a [k, n] matrix): each column there is
    // a run of the tile's rows.
    float run[kTileRows];
    for (std::size_t c = 0; c < k; ++c) {
        if (rs == 1) {
            to_f32(base + (start + r0 + c * cs) * esize, w.dtype(), run, rows);
        } else {
            for (std::size_t j = 0; j < rows; ++j) to_f32(base + (start + (r0 + j) * rs + c * cs) * esize, w.dtype(), run + j, 1);
        }
        for (std::size_t j = 0; j < rows; ++j) dst[j * k + c] = run[j];
    }
}

void tiled_16bit(const Tensor& xf, std::size_t m, std::size_t k, const Tensor& w, float* out) {
    const std::size_t n = w.dims()[0];
    const float* x = xf.data<float>();
    parallel_for((n + kTileRows - 1) / kTileRows, 1, [&](std::size_t lo, std::size_t hi) {
        thread_local std::vector<float> tile;
        if (tile.size() < kTileRows * k) tile.resize(kTileRows * k);
        for (std::size_t t = lo; t < hi; ++t) {
            const std::size_t r0 = t * kTileRows, rows = std::min(kTileRows, n - r0);
            widen_rows(w, r0, rows, tile.data());
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t r = 0; r < rows; ++r) {
                    float s = 0;
                    for (std::size_t j = 0; j < k; ++j) s += x[i * k + j] * tile[r * k + j];
                    out[i * n + r0 + r] = s;
                }
        }
    });
}

}  // namespace
}  // namespace detail

Tensor linear(const Tensor& x, const Tensor& w, const Tensor& bias) {
    using namespace detail;
    constexpr std::string_view op = "linear";
    require_cpu(op, x);
    require_cpu(op, w);
    require_same_device(op, x, w);
    const DType xd = x.dtype(), wd = w.dtype();
    if (xd != DType::F32 && xd != DType::BF16 && xd != DType::F16) throw_unsupported_dtype(op, xd);
    if (wd != DType::F32 && wd != DType::BF16 && wd != DType::F16) throw_unsupported_dtype(op, wd);
    if (w.rank() != 2 || x.rank() == 0 || x.dims().back() != w.dims()[1]) throw_shape_mismatch(op, x.shape(), w.shape());
    const std::size_t n = w.dims()[0], k = w.dims()[1];
    if (bias.defined()) {
        require_cpu(op, bias);
        require_float(op, bias);
        if (bias.rank() != 1 || bias.dims()[0] != n) throw_shape_mismatch(op, w.shape(), bias.shape());
    }
    std::vector<std::size_t> out_dims = x.dims();
    out_dims.back() = n;
    std::size_t rows = 1;
    for (std::size_t i = 0; i + 1 < x.rank(); ++i) rows *= x.dims()[i];
    Tensor out;
    if (rows == 0 || n == 0 || k == 0) {
        out = zeros(Shape{rows, n});
    } else {
        const bool few = rows <= kFewRows && w.strides()[1] == 1;
        if (wd == DType::F32) {
            out = matmul(x.to_dtype(DType::F32).contiguous().reshape(Shape{rows, k}), w.t());
        } else if (const Tensor xb = x.contiguous().reshape(Shape{rows, k});
                   rows == 1 && few && xd == DType::BF16 && wd == DType::BF16 && has_avx512_bf16()) {
            out = empty(Shape{rows, n}, DType::F32);
            one_row_bf16(static_cast<const std::uint16_t*>(xb.raw_data()), k, w, out_data<float>(out));
        } else if (!few && xd == DType::BF16 && wd == DType::BF16 && has_avx512_bf16()) {
            // BF16 against BF16: the products are exact in F32.
            out = empty(Shape{rows, n}, DType::F32);
            panel_product_bf16(static_cast<const std::uint16_t*>(xb.raw_data()), rows, k, w, out_data<float>(out));
        } else {
            const Tensor xf = xb.to_dtype(DType::F32).contiguous();
            out = empty(Shape{rows, n}, DType::F32);
            float* o = out_data<float>(out);
            if (few) few_rows_16bit(xf.data<float>(), rows, k, w, o);
            else if (!panel_product_f32(xf.data<float>(), rows, k, w, o)) tiled_16bit(xf, rows, k, w, o);
        }
    }
    if (bias.defined()) out = add(out, bias.to_dtype(DType::F32));
    return out.reshape(Shape(std::move(out_dims))).to_dtype(xd);
}

}  // namespace tensor
