#pragma once
// The GGML block layouts, byte for byte, and small helpers of the kernels.
// Internal to the library.

#include <immintrin.h>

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
