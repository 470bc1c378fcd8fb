// The Q4K/Q5K group search on AVX2 (one block, eight groups, at a time) and
// AVX-512 (two blocks). Values are gathered so that each lane holds one
// group; each lane then repeats the portable code's arithmetic exactly.

#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/src/simd.hpp"

namespace tensor::qdetail {
namespace {

namespace avx2 {
struct V {
    static constexpr int N = 8;
    using F = __m256;
    using M = __m256;
    static F load(const float* p) { return _mm256_load_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.f), a); }
    static F neg(F a) { return _mm256_xor_ps(_mm256_set1_ps(-0.f), a); }
    static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static M le(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static M and_(M a, M b) { return _mm256_and_ps(a, b); }
    static F sel(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    // clamp(nearest_int(v), 0, nmax) as a float.
    static F level(F v, int nmax) {
        const __m256i i = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(v), _mm256_setzero_si256()),
                                           _mm256_set1_epi32(nmax));
        return _mm256_cvtepi32_ps(i);
    }
};
#include "platform/tensor/quantized/src/k4_search.inc"

// Element i of the eight groups of one block.
void transpose_block(const float* x, float* xt) {
    const __m256i idx = _mm256_setr_epi32(0, 32, 64, 96, 128, 160, 192, 224);
    for (int i = 0; i < 32; ++i) _mm256_store_ps(xt + 8 * i, _mm256_i32gather_ps(x + i, idx, 4));
}
}  // namespace avx2

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")
namespace avx512 {
struct V {
    static constexpr int N = 16;
    using F = __m512;
    using M = __mmask16;
    static F load(const float* p) { return _mm512_load_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F min(F a, F b) { return _mm512_min_ps(a, b); }
    static F max(F a, F b) { return _mm512_max_ps(a, b); }
    static F sqrt(F a) { return _mm512_sqrt_ps(a); }
    static F abs(F a) { return _mm512_abs_ps(a); }
    static F neg(F a) { return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN))); }
    static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static M le(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
    static M and_(M a, M b) { return static_cast<M>(a & b); }
    static F sel(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }
    static F level(F v, int nmax) {
        const __m512i i = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(v), _mm512_setzero_si512()),
                                           _mm512_set1_epi32(nmax));
        return _mm512_cvtepi32_ps(i);
    }
};
#include "platform/tensor/quantized/src/k4_search.inc"

// Element i of the sixteen groups of two consecutive blocks.
void transpose_blocks(const float* x, float* xt) {
    const __m512i idx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(32));
    for (int i = 0; i < 32; ++i) _mm512_store_ps(xt + 16 * i, _mm512_i32gather_ps(idx, x + i, 4));
}
}  // namespace avx512
#pragma GCC pop_options

}  // namespace

void k4_search_avx2(const float* x, const float* imp, float sigma2, const K4SearchParams& p, K4Search& out) {
    alignas(32) float xt[256], wt[256], it[256], s2[8];
    avx2::transpose_block(x, xt);
    if (imp) {
        avx2::transpose_block(imp, it);
        for (float& s : s2) s = sigma2;
    }
    avx2::k4_weights(xt, imp ? it : nullptr, s2, wt);
    avx2::k4_search(xt, wt, p, out.scale, out.min, out.iscale, out.lmin);
}

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")
void k4_search_avx512(const float* x, const float* imp, const float* sigma2, const K4SearchParams& p, K4Search* out) {
    alignas(64) float xt[512], wt[512], it[512], s2[16];
    alignas(64) float scale[16], min[16], iscale[16], lmin[16];
    avx512::transpose_blocks(x, xt);
    if (imp) {
        avx512::transpose_blocks(imp, it);
        for (int l = 0; l < 16; ++l) s2[l] = sigma2[l / 8];
    }
    avx512::k4_weights(xt, imp ? it : nullptr, s2, wt);
    avx512::k4_search(xt, wt, p, scale, min, iscale, lmin);
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 8; ++j) {
            out[b].scale[j] = scale[8 * b + j];
            out[b].min[j] = min[8 * b + j];
            out[b].iscale[j] = iscale[8 * b + j];
            out[b].lmin[j] = lmin[8 * b + j];
        }
}
#pragma GCC pop_options

}  // namespace tensor::qdetail
