#include "velto-nimbrel-core/diffusion_models/flux/attention_kernel.hpp"

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux::detail {
namespace {

#define PV_FLUX_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,fma")))

constexpr std::size_t kRows = 8;   // query rows per tile
constexpr std::size_t kKeys = 16;  // keys per vector

struct Problem {
    const float* q;
    const float* v;
    const float* kt;  // [heads, d, lk_pad]
    float* out;
    std::size_t heads, lq, lk, lk_pad, d;
    float scale;
};

// Scores, softmax and value sum of rows [s0, s0 + rows) of head h; rows
// past the end repeat the last row and are not stored.
PV_FLUX_AVX512 void tile(const Problem& p, std::size_t h, std::size_t s0, std::size_t rows, std::vector<float>& buf) {
    const std::size_t d = p.d, lk = p.lk, lk_pad = p.lk_pad;
    if (buf.size() < kRows * lk_pad) buf.resize(kRows * lk_pad);
    float* S = buf.data();
    const float* qr[kRows];
    for (std::size_t r = 0; r < kRows; ++r) qr[r] = p.q + (h * p.lq + s0 + std::min(r, rows - 1)) * d;
    const float* kt = p.kt + h * d * lk_pad;
    const __m512 scale = _mm512_set1_ps(p.scale);
    for (std::size_t j0 = 0; j0 < lk_pad; j0 += kKeys) {
        __m512 acc[kRows];
        for (auto& a : acc) a = _mm512_setzero_ps();
        const float* kc = kt + j0;
        for (std::size_t e = 0; e < d; ++e) {
            const __m512 kv = _mm512_loadu_ps(kc + e * lk_pad);
            for (std::size_t r = 0; r < kRows; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(qr[r][e]), kv, acc[r]);
        }
        for (std::size_t r = 0; r < kRows; ++r) _mm512_storeu_ps(S + r * lk_pad + j0, _mm512_mul_ps(acc[r], scale));
    }
    float inv[kRows];
    for (std::size_t r = 0; r < kRows; ++r) {
        float* s = S + r * lk_pad;
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < lk; ++j) m = std::max(m, s[j]);
        float sum = 0;
        for (std::size_t j = 0; j < lk; ++j) {
            s[j] = std::exp(s[j] - m);
            sum += s[j];
        }
        inv[r] = 1.0f / sum;
    }
    const float* vh = p.v + h * lk * d;
    for (std::size_t c = 0; c < d; c += 2 * kKeys) {
        __m512 a0[kRows], a1[kRows];
        for (std::size_t r = 0; r < kRows; ++r) a0[r] = a1[r] = _mm512_setzero_ps();
        for (std::size_t j = 0; j < lk; ++j) {
            const __m512 v0 = _mm512_loadu_ps(vh + j * d + c);
            const __m512 v1 = _mm512_loadu_ps(vh + j * d + c + kKeys);
            for (std::size_t r = 0; r < kRows; ++r) {
                const __m512 w = _mm512_set1_ps(S[r * lk_pad + j]);
                a0[r] = _mm512_fmadd_ps(w, v0, a0[r]);
                a1[r] = _mm512_fmadd_ps(w, v1, a1[r]);
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            float* o = p.out + ((s0 + r) * p.heads + h) * d + c;
            const __m512 iv = _mm512_set1_ps(inv[r]);
            _mm512_storeu_ps(o, _mm512_mul_ps(a0[r], iv));
            _mm512_storeu_ps(o + kKeys, _mm512_mul_ps(a1[r], iv));
        }
    }
}

}  // namespace

bool tiled_attention_available(std::size_t d) {
    return d > 0 && d % (2 * kKeys) == 0 && tensor::simd_level() == tensor::SimdLevel::Avx512;
}

void tiled_attention(const float* q, const float* k, const float* v, float* out, std::size_t heads, std::size_t lq,
                     std::size_t lk, std::size_t d, float scale) {
    if (heads == 0 || lq == 0) return;
    const std::size_t lk_pad = (lk + kKeys - 1) / kKeys * kKeys;
    // Keys transposed, padding keys zero (their scores are never read).
    std::vector<float> kt(heads * d * lk_pad, 0.0f);
    runtime::ParallelPool& pool = runtime::parallel_pool();
    pool.for_ranges(heads * d, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t h = i / d, e = i % d;
            float* dst = kt.data() + i * lk_pad;
            const float* src = k + h * lk * d + e;
            for (std::size_t j = 0; j < lk; ++j) dst[j] = src[j * d];
        }
    });
    const Problem p{q, v, kt.data(), out, heads, lq, lk, lk_pad, d, scale};
    const std::size_t tiles_per_head = (lq + kRows - 1) / kRows;
    pool.for_ranges(heads * tiles_per_head, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> buf;
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t h = t / tiles_per_head, s0 = (t % tiles_per_head) * kRows;
            tile(p, h, s0, std::min(kRows, lq - s0), buf);
        }
    });
}

}  // namespace velto_nimbrel_core::diffusion_models::flux::detail
