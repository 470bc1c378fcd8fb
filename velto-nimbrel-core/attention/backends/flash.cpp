#include "velto-nimbrel-core/attention/backends/flash.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/errors.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace velto_nimbrel_core::attention::backends {

using tensor::DType;
using tensor::Tensor;

namespace {

// Keys per block: the unit of the online softmax and of single-query work.
constexpr std::size_t kBlock = 16;
// Query rows handled together because they read the same key and value rows.
constexpr std::size_t kMaxTile = 8;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One group of query rows (same batch row, position, key head and value
// head) and its running softmax states.
struct Tile {
    const float* q = nullptr;  // t rows of D values
    std::size_t t = 0, d = 0;
    const std::byte* k = nullptr;  // key 0 of the right batch row and head
    std::size_t k_step = 0;        // bytes from one key to the next
    const std::byte* v = nullptr;
    std::size_t v_step = 0;
    DType dtype = DType::F32;  // of k and v
    float scale = 1, cap = 0;
    float* m = nullptr;    // t running maxima
    float* l = nullptr;    // t running sums
    float* acc = nullptr;  // t rows of D accumulators
};

// Per-thread scratch: F32 copies of 16-bit key and value blocks.
struct Scratch {
    std::vector<float> k, v, q, state;
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// 16-bit rows widened to F32 (F16 exactly through the conversion
// instruction; BF16 by placing its bits in the upper half).
void widen_row(const std::byte* src, DType dtype, float* dst, std::size_t n) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const std::uint16_t*>(src);
    if (dtype == DType::F16) {
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
        for (; i < n; ++i) dst[i] = tensor::f16{s[i]}.to_float();
    } else {
        for (; i + 8 <= n; i += 8) {
            const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
            _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
        }
        for (; i < n; ++i) dst[i] = tensor::bf16{s[i]}.to_float();
    }
}

// The rows of keys [j0, j0 + n) as F32 pointers, widened into `buf` when needed.
void block_rows(const std::byte* base, std::size_t step, DType dtype, std::size_t j0, std::size_t n, std::size_t d,
                std::vector<float>& buf, const float** rows) {
    if (dtype == DType::F32) {
        for (std::size_t j = 0; j < n; ++j) rows[j] = reinterpret_cast<const float*>(base + (j0 + j) * step);
        return;
    }
    if (buf.size() < kBlock * d) buf.resize(kBlock * d);
    for (std::size_t j = 0; j < n; ++j) {
        widen_row(base + (j0 + j) * step, dtype, buf.data() + j * d, d);
        rows[j] = buf.data() + j * d;
    }
}

void finish_scores(float* s, std::size_t n, float scale, float cap) {
    for (std::size_t j = 0; j < n; ++j) s[j] *= scale;
    if (cap != 0)
        for (std::size_t j = 0; j < n; ++j) s[j] = std::tanh(s[j] / cap) * cap;
}

// The per-level bodies: scores of one query row against a block of key rows,
// p = exp(s - m) over a block, and acc = acc * c + sum_j p_j v_j.
namespace portable {

float dot(const float* a, const float* b, std::size_t n) {
    float sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) sum = sum + (((a[i] * b[i] + a[i + 1] * b[i + 1]) + a[i + 2] * b[i + 2]) + a[i + 3] * b[i + 3]);
    for (; i < n; ++i) sum = sum + a[i] * b[i];
    return sum;
}
void scores(const float* q, const float* const* k, std::size_t n, std::size_t d, float* out) {
    for (std::size_t j = 0; j < n; ++j) out[j] = dot(q, k[j], d);
}
void exps(const float* s, float m, std::size_t n, float* p) {
    for (std::size_t j = 0; j < n; ++j) p[j] = std::exp(s[j] - m);
}
void accumulate(float* acc, float c, const float* p, const float* const* v, std::size_t n, std::size_t d) {
    if (c != 1.0f)
        for (std::size_t i = 0; i < d; ++i) acc[i] *= c;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < d; ++i) acc[i] = v[j][i] * p[j] + acc[i];
}

}  // namespace portable

namespace avx2 {

// Sums of eight vectors, lane j holding the sum of v[j].
inline __m256 reduce8(const __m256* v) {
    const __m256 a = _mm256_hadd_ps(v[0], v[1]), b = _mm256_hadd_ps(v[2], v[3]);
    const __m256 c = _mm256_hadd_ps(v[4], v[5]), e = _mm256_hadd_ps(v[6], v[7]);
    const __m256 ab = _mm256_hadd_ps(a, b), ce = _mm256_hadd_ps(c, e);
    // ab = [s0 s1 s2 s3 | s0' s1' s2' s3'] (low and high halves), likewise ce.
    const __m256 lo = _mm256_permute2f128_ps(ab, ce, 0x20), hi = _mm256_permute2f128_ps(ab, ce, 0x31);
    return _mm256_add_ps(lo, hi);
}
void scores(const float* q, const float* const* k, std::size_t n, std::size_t d, float* out) {
    for (std::size_t j0 = 0; j0 < n; j0 += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - j0);
        __m256 acc[8];
        for (auto& a : acc) a = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            for (std::size_t j = 0; j < m; ++j) acc[j] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k[j0 + j] + i), acc[j]);
        }
        alignas(32) float s[8];
        _mm256_store_ps(s, reduce8(acc));
        for (std::size_t j = 0; j < m; ++j) out[j0 + j] = s[j];
    }
}
void exps(const float* s, float m, std::size_t n, float* p) {
    alignas(32) float buf[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) buf[j] = j < n ? s[j] - m : kNegInf;
    for (std::size_t j = 0; j < kBlock; j += 8) {
        // exp of -inf (masked-off lanes) comes out as 0.
        __m256 x = _mm256_load_ps(buf + j);
        const __m256 lo = _mm256_set1_ps(-87.3365478515625f);
        const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
        x = _mm256_max_ps(x, lo);
        const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
        x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
        __m256 y = _mm256_set1_ps(1.9875691500E-4f);
        y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507E-3f));
        y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073E-3f));
        y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894E-2f));
        y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459E-1f));
        y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201E-1f));
        y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
        const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
        y = _mm256_andnot_ps(under, _mm256_mul_ps(y, _mm256_castsi256_ps(e)));
        _mm256_store_ps(buf + j, y);
    }
    for (std::size_t j = 0; j < n; ++j) p[j] = buf[j];
}
void accumulate(float* acc, float c, const float* p, const float* const* v, std::size_t n, std::size_t d) {
    const __m256 cv = _mm256_set1_ps(c);
    for (std::size_t i = 0; i < d; i += 8) {
        __m256 a = _mm256_mul_ps(_mm256_loadu_ps(acc + i), cv);
        for (std::size_t j = 0; j < n; ++j) a = _mm256_fmadd_ps(_mm256_loadu_ps(v[j] + i), _mm256_set1_ps(p[j]), a);
        _mm256_storeu_ps(acc + i, a);
    }
}

}  // namespace avx2

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,fma")
// GCC 12 reports the undefined upper lanes inside its own cast intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace avx512 {

void scores(const float* q, const float* const* k, std::size_t n, std::size_t d, float* out) {
    for (std::size_t j0 = 0; j0 < n; j0 += 8) {
        const std::size_t m = n - j0 < 8 ? n - j0 : 8;
        __m512 acc[8];
        for (auto& a : acc) a = _mm512_setzero_ps();
        for (std::size_t i = 0; i < d; i += 16) {
            const __m512 qv = _mm512_loadu_ps(q + i);
            for (std::size_t j = 0; j < m; ++j) acc[j] = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k[j0 + j] + i), acc[j]);
        }
        __m256 half[8];
        for (std::size_t j = 0; j < 8; ++j)
            half[j] = _mm256_add_ps(_mm512_castps512_ps256(acc[j]),
                                    _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[j]), 1)));
        alignas(32) float s[8];
        _mm256_store_ps(s, avx2::reduce8(half));
        for (std::size_t j = 0; j < m; ++j) out[j0 + j] = s[j];
    }
}
void exps(const float* s, float m, std::size_t n, float* p) {
    const __mmask16 live = static_cast<__mmask16>((1u << n) - 1u);
    __m512 x = _mm512_sub_ps(_mm512_maskz_loadu_ps(live, s), _mm512_set1_ps(m));
    const __m512 lo = _mm512_set1_ps(-87.3365478515625f);
    const __mmask16 keep = static_cast<__mmask16>(live & _mm512_cmp_ps_mask(x, lo, _CMP_GE_OQ));
    x = _mm512_max_ps(x, lo);
    const __m512 fx = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
    x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
    __m512 y = _mm512_set1_ps(1.9875691500E-4f);
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.3981999507E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(8.3334519073E-3f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(4.1665795894E-2f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(1.6666665459E-1f));
    y = _mm512_fmadd_ps(y, x, _mm512_set1_ps(5.0000001201E-1f));
    y = _mm512_fmadd_ps(y, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
    y = _mm512_maskz_mov_ps(keep, _mm512_scalef_ps(y, fx));
    _mm512_mask_storeu_ps(p, live, y);
}
void accumulate(float* acc, float c, const float* p, const float* const* v, std::size_t n, std::size_t d) {
    const __m512 cv = _mm512_set1_ps(c);
    for (std::size_t i = 0; i < d; i += 16) {
        __m512 a = _mm512_mul_ps(_mm512_loadu_ps(acc + i), cv);
        for (std::size_t j = 0; j < n; ++j) a = _mm512_fmadd_ps(_mm512_loadu_ps(v[j] + i), _mm512_set1_ps(p[j]), a);
        _mm512_storeu_ps(acc + i, a);
    }
}

}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options

struct Kernels {
    void (*scores)(const float*, const float* const*, std::size_t, std::size_t, float*);
    void (*exps)(const float*, float, std::size_t, float*);
    void (*accumulate)(float*, float, const float*, const float* const*, std::size_t, std::size_t);
};

Kernels kernels_for(std::size_t d) {
    const auto level = tensor::simd_level();
    if (level == tensor::SimdLevel::Avx512 && d % 16 == 0) return {avx512::scores, avx512::exps, avx512::accumulate};
    if (level != tensor::SimdLevel::Portable && d % 8 == 0) return {avx2::scores, avx2::exps, avx2::accumulate};
    return {portable::scores, portable::exps, portable::accumulate};
}

// Runs the tile's rows over keys [lo, hi), block by block.
void attend(const Kernels& kern, const Tile& tile, std::size_t lo, std::size_t hi) {
    Scratch& sc = scratch();
    const float* krows[kBlock];
    const float* vrows[kBlock];
    float s[kBlock], p[kBlock];
    for (std::size_t j0 = lo; j0 < hi; j0 += kBlock) {
        const std::size_t n = std::min(kBlock, hi - j0);
        if (j0 + kBlock < hi) {
            __builtin_prefetch(tile.k + (j0 + kBlock) * tile.k_step, 0, 3);
            __builtin_prefetch(tile.v + (j0 + kBlock) * tile.v_step, 0, 3);
        }
        block_rows(tile.k, tile.k_step, tile.dtype, j0, n, tile.d, sc.k, krows);
        block_rows(tile.v, tile.v_step, tile.dtype, j0, n, tile.d, sc.v, vrows);
        for (std::size_t r = 0; r < tile.t; ++r) {
            kern.scores(tile.q + r * tile.d, krows, n, tile.d, s);
            finish_scores(s, n, tile.scale, tile.cap);
            float bm = kNegInf;
            for (std::size_t j = 0; j < n; ++j) bm = std::max(bm, s[j]);
            float c = 1.0f;
            float& m = tile.m[r];
            if (bm > m) {
                c = std::exp(m - bm);
                m = bm;
            }
            if (m == kNegInf) continue;
            kern.exps(s, m, n, p);
            float sum = 0;
            for (std::size_t j = 0; j < n; ++j) sum += p[j];
            tile.l[r] = tile.l[r] * c + sum;
            kern.accumulate(tile.acc + r * tile.d, c, p, vrows, n, tile.d);
        }
    }
}

// A rank-4 input read through its strides.
struct View {
    const std::byte* base = nullptr;
    DType dtype = DType::F32;
    std::size_t esize = 4;
    std::array<std::size_t, 4> dims{}, strides{};
    const std::byte* at(std::size_t b, std::size_t pos, std::size_t h) const {
        return base + (b * strides[0] + pos * strides[1] + h * strides[2]) * esize;
    }
};

View view_of(const Tensor& t, DType expected, const char* name) {
    const std::string context = std::string("Expected CPU storage for ") + name;
    if (!t.device().is_cpu()) throw base::Error(context);
    if (t.dtype() != expected) {
        try {
            tensor::throw_dtype_mismatch("cpu_flash_attention", expected, t.dtype());
        } catch (const base::Error& e) {
            throw base::Error(context + ": " + e.what());
        }
    }
    View v;
    v.dtype = expected;
    v.esize = tensor::dtype_size(expected);
    const auto dims = t.dims4();
    for (std::size_t i = 0; i < 4; ++i) {
        v.dims[i] = dims[i];
        v.strides[i] = t.strides()[i];
    }
    v.base = static_cast<const std::byte*>(t.storage().data()) + t.layout().start_offset() * v.esize;
    return v;
}

void store_row(const float* acc, float w, std::byte* out, DType dtype, std::size_t d) {
    if (dtype == DType::F32) {
        auto* o = reinterpret_cast<float*>(out);
        for (std::size_t i = 0; i < d; ++i) o[i] = acc[i] * w;
    } else if (dtype == DType::F16) {
        auto* o = reinterpret_cast<tensor::f16*>(out);
        for (std::size_t i = 0; i < d; ++i) o[i] = tensor::f16::from_float(acc[i] * w);
    } else {
        auto* o = reinterpret_cast<tensor::bf16*>(out);
        for (std::size_t i = 0; i < d; ++i) o[i] = tensor::bf16::from_float(acc[i] * w);
    }
}

// Largest tile of consecutive query heads sharing both their key and value head.
std::size_t tile_size(std::size_t gk, std::size_t gv) {
    std::size_t g = std::gcd(gk, gv);
    for (std::size_t t = std::min(g, kMaxTile); t >= 1; --t)
        if (g % t == 0) return t;
    return 1;
}

struct Problem {
    View q, k, v;
    std::size_t b, sq, h, d, skv, gk, gv, t;
    float scale, cap;
    std::vector<float> sinks;  // empty: none
    KeyLimits limits;
};

// Keys [lo, hi) that query position s sees.
std::pair<std::size_t, std::size_t> key_range(const Problem& pr, std::size_t s) {
    if (!pr.limits.causal && !pr.limits.window) return {0, pr.skv};
    // Key position of this query; none visible when it would lie before key 0.
    if (pr.skv + s < pr.sq) return {0, 0};
    const std::size_t pos = pr.skv - pr.sq + s;
    const std::size_t hi = std::min(pr.skv, pos + 1);
    std::size_t lo = 0;
    if (pr.limits.window) {
        const std::size_t w = std::max<std::size_t>(1, *pr.limits.window);
        lo = hi > w ? hi - w : 0;
    }
    return {lo, hi};
}

void init_state(const Problem& pr, std::size_t h0, std::size_t t, float* m, float* l, float* acc) {
    for (std::size_t r = 0; r < t; ++r) {
        m[r] = pr.sinks.empty() ? kNegInf : pr.sinks[h0 + r];
        l[r] = pr.sinks.empty() ? 0.0f : 1.0f;
    }
    std::fill(acc, acc + t * pr.d, 0.0f);
}

Tile make_tile(const Problem& pr, std::size_t b, std::size_t h0, const float* q, float* m, float* l, float* acc) {
    Tile tile;
    tile.q = q;
    tile.t = pr.t;
    tile.d = pr.d;
    tile.k = pr.k.at(b, 0, h0 / pr.gk);
    tile.k_step = pr.k.strides[1] * pr.k.esize;
    tile.v = pr.v.at(b, 0, h0 / pr.gv);
    tile.v_step = pr.v.strides[1] * pr.v.esize;
    tile.dtype = pr.k.dtype;
    tile.scale = pr.scale;
    tile.cap = pr.cap;
    tile.m = m;
    tile.l = l;
    tile.acc = acc;
    return tile;
}

void load_q(const Problem& pr, std::size_t b, std::size_t s, std::size_t h0, float* out) {
    for (std::size_t r = 0; r < pr.t; ++r) {
        const std::byte* row = pr.q.at(b, s, h0 + r);
        if (pr.q.dtype == DType::F32)
            std::memcpy(out + r * pr.d, row, pr.d * sizeof(float));
        else
            widen_row(row, pr.q.dtype, out + r * pr.d, pr.d);
    }
}

Tensor multi_query(const Problem& pr, runtime::ParallelPool& pool) {
    const std::size_t groups = pr.h / pr.t;
    const std::size_t esize = tensor::dtype_size(pr.q.dtype);
    auto out = tensor::Storage::allocate(pr.q.dtype, pr.b * pr.h * pr.sq * pr.d);
    std::byte* out_base = out->mutable_data();
    const Kernels kern = kernels_for(pr.d);
    const std::size_t tiles = pr.b * groups * pr.sq;
    // Tasks of at least 64 output rows.
    const std::size_t grain = std::max<std::size_t>(1, (64 + pr.t - 1) / pr.t);
    pool.for_ranges(tiles, grain, [&](std::size_t begin, std::size_t end) {
        Scratch& sc = scratch();
        sc.q.resize(pr.t * pr.d);
        sc.state.resize(pr.t * (pr.d + 2));
        float* m = sc.state.data();
        float* l = m + pr.t;
        float* acc = l + pr.t;
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t s = i % pr.sq, g = (i / pr.sq) % groups, b = i / (pr.sq * groups);
            const std::size_t h0 = g * pr.t;
            load_q(pr, b, s, h0, sc.q.data());
            init_state(pr, h0, pr.t, m, l, acc);
            const auto [lo, hi] = key_range(pr, s);
            attend(kern, make_tile(pr, b, h0, sc.q.data(), m, l, acc), lo, hi);
            for (std::size_t r = 0; r < pr.t; ++r) {
                const std::size_t row = ((b * pr.h + h0 + r) * pr.sq + s) * pr.d;
                store_row(acc + r * pr.d, l[r] > 0 ? 1.0f / l[r] : 0.0f, out_base + row * esize, pr.q.dtype, pr.d);
            }
        }
    });
    return Tensor(out, tensor::Layout(tensor::Shape{pr.b, pr.h, pr.sq, pr.d}));
}

Tensor single_query(const Problem& pr, runtime::ParallelPool& pool) {
    const std::size_t groups = pr.h / pr.t;
    const std::size_t esize = tensor::dtype_size(pr.q.dtype);
    auto out = tensor::Storage::allocate(pr.q.dtype, pr.b * pr.h * pr.d);
    std::byte* out_base = out->mutable_data();
    const Kernels kern = kernels_for(pr.d);
    const auto [lo, hi] = key_range(pr, 0);
    const std::size_t nb = (hi - lo + kBlock - 1) / kBlock;
    // Queries in F32, then the partial (acc, l, m) of every batch row, block and head.
    std::vector<float> qf(pr.b * pr.h * pr.d);
    for (std::size_t b = 0; b < pr.b; ++b)
        for (std::size_t g = 0; g < groups; ++g) load_q(pr, b, 0, g * pr.t, qf.data() + (b * pr.h + g * pr.t) * pr.d);
    thread_local std::vector<float> partial;
    const std::size_t sets = pr.b * nb * pr.h;
    if (partial.size() < sets * (pr.d + 2)) partial.resize(sets * (pr.d + 2));
    float* p_acc = partial.data();
    float* p_l = p_acc + sets * pr.d;
    float* p_m = p_l + sets;
    // A task of at least ~2^18 multiply-adds over its blocks: a short cache
    // (early decode steps) runs on the caller, never through the pool.
    const std::size_t per_block = kBlock * pr.b * pr.h * pr.d;
    const std::size_t least = ((std::size_t{1} << 18) + per_block - 1) / per_block;
    const std::size_t grain = std::max<std::size_t>({1, least, nb / (4 * pool.threads())});
    pool.for_ranges(nb, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t j0 = lo + c * kBlock, j1 = std::min(hi, j0 + kBlock);
            for (std::size_t b = 0; b < pr.b; ++b)
                for (std::size_t g = 0; g < groups; ++g) {
                    const std::size_t h0 = g * pr.t, set = (b * nb + c) * pr.h + h0;
                    for (std::size_t r = 0; r < pr.t; ++r) {
                        p_m[set + r] = kNegInf;
                        p_l[set + r] = 0;
                    }
                    std::fill(p_acc + set * pr.d, p_acc + (set + pr.t) * pr.d, 0.0f);
                    const Tile tile = make_tile(pr, b, h0, qf.data() + (b * pr.h + h0) * pr.d, p_m + set, p_l + set,
                                                p_acc + set * pr.d);
                    attend(kern, tile, j0, j1);
                }
        }
    });
    // Merge the blocks in ascending order, one (batch row, head) per item.
    const std::size_t merge_work = std::max<std::size_t>(1, nb * pr.d);
    const std::size_t merge_least = ((std::size_t{1} << 16) + merge_work - 1) / merge_work;
    pool.for_ranges(pr.b * pr.h, std::max<std::size_t>({1, merge_least, pr.b * pr.h / (2 * pool.threads())}),
                    [&](std::size_t begin, std::size_t end) {
        std::vector<float> acc(pr.d);
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t b = i / pr.h, h = i % pr.h;
            float m = pr.sinks.empty() ? kNegInf : pr.sinks[h];
            float l = pr.sinks.empty() ? 0.0f : 1.0f;
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (std::size_t c = 0; c < nb; ++c) {
                const std::size_t set = (b * nb + c) * pr.h + h;
                const float mc = p_m[set], lc = p_l[set];
                const float* ac = p_acc + set * pr.d;
                if (mc == kNegInf) continue;
                if (m >= mc) {
                    const float f = std::exp(mc - m);
                    for (std::size_t e = 0; e < pr.d; ++e) acc[e] = ac[e] * f + acc[e];
                    l = lc * f + l;
                } else {
                    const float f = std::exp(m - mc);
                    for (std::size_t e = 0; e < pr.d; ++e) acc[e] = acc[e] * f + ac[e];
                    l = l * f + lc;
                    m = mc;
                }
            }
            store_row(acc.data(), l > 0 ? 1.0f / l : 0.0f, out_base + i * pr.d * esize, pr.q.dtype, pr.d);
        }
    });
    return Tensor(out, tensor::Layout(tensor::Shape{pr.b, pr.h, 1, pr.d}));
}

}  // namespace

float vec_dot(const float* a, const float* b, std::size_t n) { return portable::dot(a, b, n); }

runtime::ParallelPool& attention_worker_pool() {
    // The process-wide pool at its default size: a second set of threads
    // would only spin beside the first between products and attention.
    static runtime::ParallelPool* pool = [] {
        try {
            return &runtime::parallel_pool();
        } catch (const std::exception& e) {
            base::panic(std::string("building the custom thread pool for flash attention failed: ") + e.what());
        }
    }();
    return *pool;
}

Tensor cpu_flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionParams& params,
                           const KeyLimits& limits) {
    return cpu_flash_attention(q, k, v, params, limits, attention_worker_pool());
}

Tensor cpu_flash_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionParams& params,
                           const KeyLimits& limits, runtime::ParallelPool& pool) {
    const DType dtype = q.dtype();
    if (dtype != DType::F32 && dtype != DType::F16 && dtype != DType::BF16)
        throw base::Error("Unsupported data type");
    Problem pr;
    pr.q = view_of(q, dtype, "q");
    pr.k = view_of(k, dtype, "k");
    pr.v = view_of(v, dtype, "v");
    pr.b = pr.q.dims[0];
    pr.sq = pr.q.dims[1];
    pr.h = pr.q.dims[2];
    pr.d = pr.q.dims[3];
    pr.skv = pr.k.dims[1];
    const std::size_t hk = pr.k.dims[2], hv = pr.v.dims[2];
    if (pr.q.strides[3] != 1) base::panic("q must have contiguous rows");
    if (pr.k.strides[3] != 1) base::panic("k must have contiguous rows");
    if (pr.v.strides[3] != 1) base::panic("v must have contiguous rows");
    if (hk == 0 || hv == 0 || pr.h % hk != 0 || pr.h % hv != 0 || pr.k.dims[0] != pr.b || pr.v.dims[0] != pr.b ||
        pr.v.dims[1] != pr.skv || pr.k.dims[3] != pr.d || pr.v.dims[3] != pr.d)
        throw base::Error(fmt::format("cpu_flash_attention: incompatible shapes, q: {}, k: {}, v: {}",
                                      q.shape().to_string(), k.shape().to_string(), v.shape().to_string()));
    pr.gk = pr.h / hk;
    pr.gv = pr.h / hv;
    pr.t = tile_size(pr.gk, pr.gv);
    pr.scale = params.score_scale;
    pr.cap = params.soft_cap.value_or(0.0f);
    pr.limits = limits;
    if (params.sinks) {
        pr.sinks = params.sinks->to_dtype(DType::F32).to_vec<float>();
        if (pr.sinks.size() != pr.h)
            throw base::Error(fmt::format("attention sinks: expected shape [{}], got {}", pr.h,
                                          params.sinks->shape().to_string()));
    }
    if (pr.sq == 0) return tensor::zeros({pr.b, pr.h, 0, pr.d}, dtype);
    return pr.sq == 1 ? single_query(pr, pool) : multi_query(pr, pool);
}

}  // namespace velto_nimbrel_core::attention::backends
