#pragma once
// The GGML block layouts, byte for byte, and small helpers of the kernels.
// Internal to the library.

#include "platform/tensor/src/simd.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tensor::qdetail {

inline constexpr int kQK = 32;
inline constexpr int kQKK = 256;

// x = (q - 8) * d, q the 4-bit value; element j in the low nibble of qs[j],
// element j + 16 in its high nibble.
struct BlockQ4_0 {
    std::uint16_t d;
    std::uint8_t qs[kQK / 2];
};
// x = q * d + m.
struct BlockQ4_1 {
    std::uint16_t d;
    std::uint16_t m;
    std::uint8_t qs[kQK / 2];
};
// Fifth bit of element j in bit j of qh.
struct BlockQ5_0 {
    std::uint16_t d;
    std::uint8_t qh[4];
    std::uint8_t qs[kQK / 2];
};
struct BlockQ5_1 {
    std::uint16_t d;
    std::uint16_t m;
    std::uint8_t qh[4];
    std::uint8_t qs[kQK / 2];
};
struct BlockQ8_0 {
    std::uint16_t d;
    std::int8_t qs[kQK];
};
// s = d * sum(qs).
struct BlockQ8_1 {
    std::uint16_t d;
    std::uint16_t s;
    std::int8_t qs[kQK];
};
// 16 groups of 16: scales low nibble the scale, high nibble the min.
struct BlockQ2K {
    std::uint8_t scales[kQKK / 16];
    std::uint8_t qs[kQKK / 4];
    std::uint16_t d;
    std::uint16_t dmin;
};
// 16 groups of 16 with 6-bit signed scales (offset 32) packed in 12 bytes;
// hmask holds the third bit of each value.
struct BlockQ3K {
    std::uint8_t hmask[kQKK / 8];
    std::uint8_t qs[kQKK / 4];
    std::uint8_t scales[12];
    std::uint16_t d;
};
// 8 groups of 32 with 6-bit scales and mins packed in 12 bytes.
struct BlockQ4K {
    std::uint16_t d;
    std::uint16_t dmin;
    std::uint8_t scales[12];
    std::uint8_t qs[kQKK / 2];
};
struct BlockQ5K {
    std::uint16_t d;
    std::uint16_t dmin;
    std::uint8_t scales[12];
    std::uint8_t qh[kQKK / 8];
    std::uint8_t qs[kQKK / 2];
};
// 16 groups of 16 with 8-bit signed scales; values 6-bit, offset 32.
struct BlockQ6K {
    std::uint8_t ql[kQKK / 2];
    std::uint8_t qh[kQKK / 4];
    std::int8_t scales[kQKK / 16];
    std::uint16_t d;
};
// The activations' companion of the K types: bsums are sums of 16 values.
struct BlockQ8K {
    float d;
    std::int8_t qs[kQKK];
    std::int16_t bsums[kQKK / 16];
};

static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22 &&
              sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34 && sizeof(BlockQ8_1) == 36);
static_assert(sizeof(BlockQ2K) == 84 && sizeof(BlockQ3K) == 110 && sizeof(BlockQ4K) == 144 &&
              sizeof(BlockQ5K) == 176 && sizeof(BlockQ6K) == 210 && sizeof(BlockQ8K) == 292);

inline float fp16(std::uint16_t h) { return _cvtsh_ss(h); }
inline std::uint16_t to_fp16(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

inline int nearest_int(float f) { return static_cast<int>(std::lrintf(f)); }

// The 8 scales (words 0..7) and 8 mins (words 8..15) of a Q4K or Q5K block.
inline __m256i k4_scales_mins(const std::uint8_t* q) {
    // 16 bytes from the scales (the last 4 belong to the values and are
    // dropped by the shuffles): low bits gathered by one shuffle, the two
    // high bits of scales and mins 4..7 by another.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i a = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
    const __m128i b = _mm_shuffle_epi8(v, _mm_setr_epi8(-128, -128, -128, -128, 0, 1, 2, 3, -128, -128, -128, -128, 4, 5, 6, 7));
    const __m128i lo = _mm_or_si128(
        _mm_and_si128(a, _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0)),
        _mm_and_si128(_mm_srli_epi16(a, 4), _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15)));
    const __m128i hi = _mm_srli_epi16(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))), 2);
    return _mm256_cvtepu8_epi16(_mm_or_si128(lo, hi));
}

// The 6-bit scale and min of group j (0..7) of a Q4K or Q5K block.
inline void scale_min_k4(int j, const std::uint8_t* q, std::uint8_t* d, std::uint8_t* m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The 16 signed scales of a Q3K block (offset removed).
inline void q3k_scales(const std::uint8_t* packed, std::int8_t* out) {
    for (int j = 0; j < 16; ++j) {
        const int low = j < 8 ? (packed[j] & 0xF) : (packed[j - 8] >> 4);
        const int high = (packed[8 + j % 4] >> (2 * (j / 4))) & 3;
        out[j] = static_cast<std::int8_t>((low | (high << 4)) - 32);
    }
}

}  // namespace tensor::qdetail
