// AVX2 dot products (the x86-64-v3 baseline). Each K type multiplies its
// unsigned levels with the activations (maddubs), weights the 16-bit pair
// sums by the group scales (madd) and corrects offsets and mins with the
// activation block's group sums.

#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"

namespace tensor::qdetail {
namespace {

inline int hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// 16 bytes of nibbles to 32 bytes: low nibbles, then high nibbles.
inline __m256i nibbles(const std::uint8_t* p) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m256i b = _mm256_insertf128_si256(_mm256_castsi128_si256(t), _mm_srli_epi16(t, 4), 1);
    return _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
}

// 32 bits to 32 bytes of 0xFF (bit set) or 0.
inline __m256i bits_to_bytes(const std::uint8_t* p) {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(x)), shuf);
    b = _mm256_or_si256(b, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(b, _mm256_set1_epi64x(-1));
}

// Streams the weight from memory ahead of the loop: one row at a time, the
// hardware prefetcher alone leaves a core short of bandwidth.
constexpr std::size_t kPrefetchBytes = 2048;
template <typename Block>
inline void prefetch_ahead(const Block* b, std::size_t distance = kPrefetchBytes) {
    const char* p = reinterpret_cast<const char*>(b) + distance;
    for (std::size_t off = 0; off < sizeof(Block); off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
}

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Signed bytes x, y: the 8 int32 sums of 4 products each.
inline __m256i dot_i8(__m256i x, __m256i y) {
    const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}
// Unsigned x, signed y.
inline __m256i dot_u8(__m256i x, __m256i y) { return _mm256_madd_epi16(_mm256_maddubs_epi16(x, y), _mm256_set1_epi16(1)); }

float dot_q4_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ4_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQK; ++i) {
        prefetch_ahead(w + i);
        const __m256i q = _mm256_sub_epi8(nibbles(w[i].qs), _mm256_set1_epi8(8));
        const __m256 d = _mm256_set1_ps(fp16(w[i].d) * fp16(a[i].d));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(dot_i8(q, load32(a[i].qs))), acc);
    }
    return detail::simd::hsum8(acc);
}
// Four Q4_0 weight rows (w_row_bytes apart) against one Q8_0 row: the
// unsigned nibbles by the activations, less 8 times the activations' sums
// (once per block for the four rows); four independent accumulators.
void dot4_q4_0(std::size_t n, const void* wv, std::size_t w_row_bytes, const void* av, float* out) {
    const auto* a = static_cast<const BlockQ8_0*>(av);
    const BlockQ4_0* w[4];
    for (int r = 0; r < 4; ++r) w[r] = reinterpret_cast<const BlockQ4_0*>(static_cast<const std::byte*>(wv) + r * w_row_bytes);
    const __m256i ones = _mm256_set1_epi16(1), eights = _mm256_set1_epi8(8);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::size_t i = 0; i < n / kQK; ++i) {
        const __m256i aq = load32(a[i].qs);
        const __m256i offset = _mm256_madd_epi16(_mm256_maddubs_epi16(eights, aq), ones);
        const float da = fp16(a[i].d);
        for (int r = 0; r < 4; ++r) {
            // The four rows lie one after another: fetch the next four rows
            // ahead, in their order in memory, at the rate they are read.
            prefetch_ahead(w[0] + 4 * i + r, 4 * w_row_bytes);
            const __m256i s = _mm256_sub_epi32(dot_u8(nibbles(w[r][i].qs), aq), offset);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(fp16(w[r][i].d) * da), _mm256_cvtepi32_ps(s), acc[r]);
        }
    }
    for (int r = 0; r < 4; ++r) out[r] = detail::simd::hsum8(acc[r]);
}
float dot_q4_1(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ4_1*>(wv);
    const auto* a = static_cast<const BlockQ8_1*>(av);
    __m256 acc = _mm256_setzero_ps();
    float mins = 0;
    for (std::size_t i = 0; i < n / kQK; ++i) {
        prefetch_ahead(w + i);
        const __m256 d = _mm256_set1_ps(fp16(w[i].d) * fp16(a[i].d));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(dot_u8(nibbles(w[i].qs), load32(a[i].qs))), acc);
        mins += fp16(w[i].m) * fp16(a[i].s);
    }
    return detail::simd::hsum8(acc) + mins;
}
float dot_q5_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ5_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQK; ++i) {
        prefetch_ahead(w + i);
        // q - 16: the nibble when the fifth bit is set, else nibble | 0xF0.
        const __m256i high = _mm256_andnot_si256(bits_to_bytes(w[i].qh), _mm256_set1_epi8(static_cast<char>(0xF0)));
        const __m256i q = _mm256_or_si256(nibbles(w[i].qs), high);
        const __m256 d = _mm256_set1_ps(fp16(w[i].d) * fp16(a[i].d));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(dot_i8(q, load32(a[i].qs))), acc);
    }
    return detail::simd::hsum8(acc);
}
float dot_q5_1(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ5_1*>(wv);
    const auto* a = static_cast<const BlockQ8_1*>(av);
    __m256 acc = _mm256_setzero_ps();
    float mins = 0;
    for (std::size_t i = 0; i < n / kQK; ++i) {
        prefetch_ahead(w + i);
        const __m256i high = _mm256_and_si256(bits_to_bytes(w[i].qh), _mm256_set1_epi8(0x10));
        const __m256i q = _mm256_or_si256(nibbles(w[i].qs), high);
        const __m256 d = _mm256_set1_ps(fp16(w[i].d) * fp16(a[i].d));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(dot_u8(q, load32(a[i].qs))), acc);
        mins += fp16(w[i].m) * fp16(a[i].s);
    }
    return detail::simd::hsum8(acc) + mins;
}
template <typename Block>
float dot_q8(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const Block*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQK; ++i) {
        prefetch_ahead(w + i);
        const __m256 d = _mm256_set1_ps(fp16(w[i].d) * fp16(a[i].d));
        acc = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(dot_i8(load32(w[i].qs), load32(a[i].qs))), acc);
    }
    return detail::simd::hsum8(acc);
}

// Two group scales, each over one 128-bit half: the madd weights of 32 values
// made of two groups of 16.
inline __m256i scale_pair(int s0, int s1) {
    return _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(s1)), _mm_set1_epi16(static_cast<short>(s0)));
}

float dot_q2k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ2K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    __m256 acc = _mm256_setzero_ps();
    float mins = 0;
    const __m256i m3 = _mm256_set1_epi8(3);
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead(w + i);
        const float d = a[i].d * fp16(w[i].d);
        const __m128i sc8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].scales));
        const __m256i m16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(0xF)));
        mins += a[i].d * fp16(w[i].dmin) *
                static_cast<float>(hsum_i32(_mm256_madd_epi16(m16, load32(a[i].bsums))));
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i bits = load32(w[i].qs + 32 * h);
            for (int k = 0; k < 4; ++k) {
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * k), m3);
                const int g = 8 * h + 2 * k;
                const __m256i p = _mm256_maddubs_epi16(q, load32(a[i].qs + 128 * h + 32 * k));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, scale_pair(w[i].scales[g] & 0xF, w[i].scales[g + 1] & 0xF)));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    return detail::simd::hsum8(acc) - mins;
}

float dot_q3k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ3K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    __m256 acc = _mm256_setzero_ps();
    const __m256i m3 = _mm256_set1_epi8(3), m1 = _mm256_set1_epi8(1);
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead(w + i);
        std::int8_t sc[16];
        q3k_scales(w[i].scales, sc);
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc)));
        // Levels are stored +4 (0..7): take 4 * sum(scale * group sum) back.
        const __m256i offset = _mm256_madd_epi16(sc16, load32(a[i].bsums));
        const __m256i hbits = load32(w[i].hmask);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i bits = load32(w[i].qs + 32 * h);
            for (int k = 0; k < 4; ++k) {
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(bits, 2 * k), m3);
                const __m256i high = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 4 * h + k), m1), 2);
                const __m256i q = _mm256_or_si256(low, high);
                const int g = 8 * h + 2 * k;
                const __m256i p = _mm256_maddubs_epi16(q, load32(a[i].qs + 128 * h + 32 * k));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, scale_pair(sc[g], sc[g + 1])));
            }
        }
        const float d = a[i].d * fp16(w[i].d);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(-4 * d), _mm256_cvtepi32_ps(offset), acc);
    }
    return detail::simd::hsum8(acc);
}


// The mins term of a Q4K/Q5K block: min * (sum of its 32 activations) per group.
inline __m256i k4_mins(__m256i scales_mins, const std::int16_t* bsums) {
    const __m128i mm = _mm256_extracti128_si256(scales_mins, 1);
    // Each min twice: one per 16-value group sum.
    const __m256i m16 = _mm256_set_m128i(_mm_unpackhi_epi16(mm, mm), _mm_unpacklo_epi16(mm, mm));
    return _mm256_madd_epi16(m16, load32(bsums));
}

// Shuffle control that spreads word j of each 128-bit half over the half.
inline __m256i word_splat(int j) { return _mm256_set1_epi16(static_cast<short>(((2 * j + 1) << 8) | (2 * j))); }

template <bool kFive, typename Block>
float dot_k4(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const Block*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    __m256 acc = _mm256_setzero_ps(), acc_min = _mm256_setzero_ps();
    const __m256i m4 = _mm256_set1_epi8(0xF), m1 = _mm256_set1_epi8(1);
    const __m256i splat[8] = {word_splat(0), word_splat(1), word_splat(2), word_splat(3),
                              word_splat(4), word_splat(5), word_splat(6), word_splat(7)};
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead(w + i);
        const __m256i sm = k4_scales_mins(w[i].scales);
        acc_min = _mm256_fmadd_ps(_mm256_set1_ps(-a[i].d * fp16(w[i].dmin)), _mm256_cvtepi32_ps(k4_mins(sm, a[i].bsums)), acc_min);
        const __m256i sc = _mm256_permute2x128_si256(sm, sm, 0x00);
        __m256i hbits;
        if constexpr (kFive) hbits = load32(w[i].qh);
        __m256i sumi = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            const __m256i bits = load32(w[i].qs + 32 * c);
            __m256i lo = _mm256_and_si256(bits, m4);
            __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4);
            if constexpr (kFive) {
                lo = _mm256_or_si256(lo, _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * c), m1), 4));
                hi = _mm256_or_si256(hi, _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * c + 1), m1), 4));
            }
            const __m256i plo = _mm256_maddubs_epi16(lo, load32(a[i].qs + 64 * c));
            const __m256i phi = _mm256_maddubs_epi16(hi, load32(a[i].qs + 64 * c + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(plo, _mm256_shuffle_epi8(sc, splat[2 * c])));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(phi, _mm256_shuffle_epi8(sc, splat[2 * c + 1])));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(a[i].d * fp16(w[i].d)), _mm256_cvtepi32_ps(sumi), acc);
    }
    return detail::simd::hsum8(_mm256_add_ps(acc, acc_min));
}

float dot_q6k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ6K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    __m256 acc = _mm256_setzero_ps();
    const __m256i m4 = _mm256_set1_epi8(0xF), m2 = _mm256_set1_epi8(3);
    // Byte shuffles that give the low 128-bit lane group 2k's scale and the
    // high lane group 2k + 1's, from eight 16-bit scales in both lanes.
    __m256i pick[4];
    for (int k = 0; k < 4; ++k) {
        const short lo = static_cast<short>(((4 * k + 1) << 8) | (4 * k)), hi = static_cast<short>(((4 * k + 3) << 8) | (4 * k + 2));
        pick[k] = _mm256_set_m128i(_mm_set1_epi16(hi), _mm_set1_epi16(lo));
    }
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead(w + i);
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].scales)));
        // Levels are stored +32: take 32 * sum(scale * group sum) back.
        const __m256i offset = _mm256_madd_epi16(sc16, load32(a[i].bsums));
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i half = _mm256_permute2x128_si256(sc16, sc16, h == 0 ? 0x00 : 0x11);
            const __m256i l0 = load32(w[i].ql + 64 * h), l1 = load32(w[i].ql + 64 * h + 32);
            const __m256i hb = load32(w[i].qh + 32 * h);
            const __m256i q[4] = {
                _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(hb, m2), 4)),
                _mm256_or_si256(_mm256_and_si256(l1, m4), _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 2), m2), 4)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 4), m2), 4)),
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4), _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 6), m2), 4)),
            };
            for (int k = 0; k < 4; ++k) {
                const __m256i p = _mm256_maddubs_epi16(q[k], load32(a[i].qs + 128 * h + 32 * k));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(p, _mm256_shuffle_epi8(half, pick[k])));
            }
        }
        const float d = a[i].d * fp16(w[i].d);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(-32 * d), _mm256_cvtepi32_ps(offset), acc);
    }
    return detail::simd::hsum8(acc);
}

float dot_q8k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ8K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead(w + i);
        // Both sides may hold -128, which the sign trick of dot_i8 cannot
        // negate: widen to 16 bits instead.
        __m256i sumi = _mm256_setzero_si256();
        for (int c = 0; c < 16; ++c) {
            const __m256i wq = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].qs + 16 * c)));
            const __m256i aq = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a[i].qs + 16 * c)));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(wq, aq));
        }
        float d;
        std::memcpy(&d, &w[i].d, 4);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * a[i].d), _mm256_cvtepi32_ps(sumi), acc);
    }
    return detail::simd::hsum8(acc);
}

// ---- activations ---------------------------------------------------------------
//
// The same levels as the portable quantisers: products rounded to nearest
// even, as lrintf does.

inline float hmax(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

inline __m256 abs_ps(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// 32 scaled values rounded and packed to bytes in order.
inline __m256i round_pack32(const float* x, __m256 scale) {
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x), scale));
    const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8), scale));
    const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 16), scale));
    const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 24), scale));
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(i0, i1), _mm256_packs_epi32(i2, i3));
    // The packs interleave 128-bit halves: put the dwords back in order.
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

void quantize_q8_0_avx2(const float* x, void* dst, std::size_t blocks) {
    auto* y = static_cast<BlockQ8_0*>(dst);
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        __m256 m = abs_ps(_mm256_loadu_ps(x));
        for (int j = 8; j < kQK; j += 8) m = _mm256_max_ps(m, abs_ps(_mm256_loadu_ps(x + j)));
        const float d = hmax(m) / 127;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        y[i].d = to_fp16(d);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[i].qs), round_pack32(x, _mm256_set1_ps(id)));
    }
}

void quantize_q8k_avx2(const float* x, void* dst, std::size_t blocks) {
    auto* y = static_cast<BlockQ8K*>(dst);
    for (std::size_t i = 0; i < blocks; ++i, x += kQKK) {
        __m256 m = abs_ps(_mm256_loadu_ps(x));
        for (int j = 8; j < kQKK; j += 8) m = _mm256_max_ps(m, abs_ps(_mm256_loadu_ps(x + j)));
        const float amax = hmax(m);
        if (!(amax > 0)) {
            std::memset(&y[i], 0, sizeof(BlockQ8K));
            continue;
        }
        // The first value of largest magnitude lands on -128.
        int at = 0;
        while (at + 1 < kQKK && std::fabs(x[at]) != amax) ++at;
        const float iscale = -128 / x[at];
        const __m256 scale = _mm256_set1_ps(iscale);
        for (int j = 0; j < kQKK; j += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[i].qs + j), round_pack32(x + j, scale));
        // Sums of 16: bytes widened to words, pairs summed by madd, then the
        // eight dwords of each 32 bytes folded to their two sums.
        for (int j = 0; j < kQKK; j += 32) {
            const __m256i q = load32(y[i].qs + j);
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(q));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q, 1));
            const __m256i d0 = _mm256_madd_epi16(w0, _mm256_set1_epi16(1)), d1 = _mm256_madd_epi16(w1, _mm256_set1_epi16(1));
            y[i].bsums[j / 16] = static_cast<std::int16_t>(hsum_i32(d0));
            y[i].bsums[j / 16 + 1] = static_cast<std::int16_t>(hsum_i32(d1));
        }
        y[i].d = 1 / iscale;
    }
}

}  // namespace

VecDot vec_dot_avx2(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_0: return dot_q4_0;
        case GgmlDType::Q4_1: return dot_q4_1;
        case GgmlDType::Q5_0: return dot_q5_0;
        case GgmlDType::Q5_1: return dot_q5_1;
        case GgmlDType::Q8_0: return dot_q8<BlockQ8_0>;
        case GgmlDType::Q8_1: return dot_q8<BlockQ8_1>;
        case GgmlDType::Q2K: return dot_q2k;
        case GgmlDType::Q3K: return dot_q3k;
        case GgmlDType::Q4K: return dot_k4<false, BlockQ4K>;
        case GgmlDType::Q5K: return dot_k4<true, BlockQ5K>;
        case GgmlDType::Q6K: return dot_q6k;
        case GgmlDType::Q8K: return dot_q8k;
        default: return nullptr;
    }
}

VecDot4 vec_dot4_avx2(GgmlDType t) { return t == GgmlDType::Q4_0 ? dot4_q4_0 : nullptr; }

bool quantize_activations_avx2(GgmlDType act, const float* x, void* dst, std::size_t n) {
    switch (act) {
        case GgmlDType::Q8_0: quantize_q8_0_avx2(x, dst, n / kQK); return true;
        case GgmlDType::Q8K: quantize_q8k_avx2(x, dst, n / kQKK); return true;
        default: return false;
    }
}

}  // namespace tensor::qdetail
