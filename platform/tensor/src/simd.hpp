#pragma once
// The processor's vector intrinsics, and the target of every AVX-512 kernel
// body (the features the Avx512 level requires, see cpu_features.cpp).
// Internal to the tensor libraries.

// GCC 12 reports its own AVX-512 headers' deliberately undefined registers
// (the masked reductions start from _mm512_undefined_*) at every inlined use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define PV_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,fma,f16c")))

namespace tensor::detail::simd {

// The sum of the eight lanes.
inline float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

}  // namespace tensor::detail::simd
