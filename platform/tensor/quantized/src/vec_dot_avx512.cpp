// AVX-512 dot products (with VNNI), compiled for that target only inside
// this file and chosen at run time, for the types where they measure faster
// than AVX2 (bench/qmatmul: Q4K, Q5K, Q6K, Q8_0 and Q4_0). 512-bit registers hold 64 values:
// the 16-bit pair sums of maddubs are weighted by the group scales and
// accumulated by one VNNI instruction.

#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/src/simd.hpp"

#include <cstring>

namespace tensor::qdetail {
namespace {

constexpr std::size_t kPrefetchBytes = 4096;

template <typename Block>
PV_AVX512 inline void prefetch_ahead512(const Block* b, std::size_t distance = kPrefetchBytes) {
    const char* p = reinterpret_cast<const char*>(b) + distance;
    for (std::size_t off = 0; off < sizeof(Block); off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
}

PV_AVX512 inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

PV_AVX512 inline __m512i join(__m256i lo, __m256i hi) { return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1); }

// Word indices, constant tables loaded once per call.
struct WordIndex {
    alignas(64) std::int16_t idx[32];
};
// Spreads 16-bit scales over the four 128-bit lanes (eight words each):
// lane l takes scale first + l.
constexpr WordIndex lane_scale_index(int first) {
    WordIndex w{};
    for (int l = 0; l < 4; ++l)
        for (int j = 0; j < 8; ++j) w.idx[8 * l + j] = static_cast<std::int16_t>(first + l);
    return w;
}
// Words 0..15 take scale `lo`, words 16..31 scale `hi`.
constexpr WordIndex half_scale_index(int lo, int hi) {
    WordIndex w{};
    for (int j = 0; j < 16; ++j) {
        w.idx[j] = static_cast<std::int16_t>(lo);
        w.idx[16 + j] = static_cast<std::int16_t>(hi);
    }
    return w;
}
constexpr WordIndex kLaneIndex[4] = {lane_scale_index(0), lane_scale_index(4), lane_scale_index(8), lane_scale_index(12)};
constexpr WordIndex kHalfIndex[4] = {half_scale_index(0, 1), half_scale_index(2, 3), half_scale_index(4, 5),
                                     half_scale_index(6, 7)};
PV_AVX512 inline __m512i load_index(const WordIndex& w) { return _mm512_load_si512(w.idx); }

PV_AVX512 float dot_q6k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ6K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    // Values 64 at a time cover four 16-value groups, one per 128-bit lane.
    const __m512i index[4] = {load_index(kLaneIndex[0]), load_index(kLaneIndex[1]), load_index(kLaneIndex[2]),
                              load_index(kLaneIndex[3])};
    const __m256i m4 = _mm256_set1_epi8(0xF), m2 = _mm256_set1_epi8(3);
    __m512 acc = _mm512_setzero_ps();
    __m256 acc_offset = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead512(w + i);
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].scales)));
        const float d = a[i].d * fp16(w[i].d);
        // Levels are stored +32: take 32 * sum(scale * group sum) back.
        acc_offset = _mm256_fmadd_ps(_mm256_set1_ps(-32 * d), _mm256_cvtepi32_ps(_mm256_madd_epi16(sc16, load256(a[i].bsums))),
                                     acc_offset);
        const __m512i scales = _mm512_castsi256_si512(sc16);
        __m512i sum[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        for (int h = 0; h < 2; ++h) {
            const __m256i l0 = load256(w[i].ql + 64 * h), l1 = load256(w[i].ql + 64 * h + 32);
            const __m256i hb = load256(w[i].qh + 32 * h);
            const __m256i q0 = _mm256_or_si256(_mm256_and_si256(l0, m4), _mm256_slli_epi16(_mm256_and_si256(hb, m2), 4));
            const __m256i q1 = _mm256_or_si256(_mm256_and_si256(l1, m4),
                                               _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 2), m2), 4));
            const __m256i q2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4),
                                               _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 4), m2), 4));
            const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4),
                                               _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hb, 6), m2), 4));
            const __m512i p01 = _mm512_maddubs_epi16(join(q0, q1), _mm512_loadu_si512(a[i].qs + 128 * h));
            const __m512i p23 = _mm512_maddubs_epi16(join(q2, q3), _mm512_loadu_si512(a[i].qs + 128 * h + 64));
            sum[0] = _mm512_dpwssd_epi32(sum[0], p01, _mm512_permutexvar_epi16(index[2 * h], scales));
            sum[1] = _mm512_dpwssd_epi32(sum[1], p23, _mm512_permutexvar_epi16(index[2 * h + 1], scales));
        }
        acc = _mm512_fmadd_ps(_mm512_set1_ps(d), _mm512_cvtepi32_ps(_mm512_add_epi32(sum[0], sum[1])), acc);
    }
    return _mm512_reduce_add_ps(acc) + detail::simd::hsum8(acc_offset);
}


// Each 32 bytes of a Q4K (or Q5K) block's nibbles hold two groups of 32 values: low
// nibbles first, then high nibbles, in the order of the activations. The 32
// bytes are loaded into both halves of a register and the upper half
// shifted down by a nibble, so no shuffle is needed on either side.
template <bool kFive, typename Block>
PV_AVX512 float dot_k4(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const Block*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    const __m512i index[4] = {load_index(kHalfIndex[0]), load_index(kHalfIndex[1]), load_index(kHalfIndex[2]),
                              load_index(kHalfIndex[3])};
    const __m512i nibble_shift = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1);
    const __m512i m4 = _mm512_set1_epi8(0xF), one = _mm512_set1_epi8(1);
    const __m512i half_bit = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(1), 1);
    // Each min twice, against the two 16-value sums of its group.
    const __m256i min_index = _mm256_setr_epi16(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
    __m512 acc = _mm512_setzero_ps();
    __m256 acc_min = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        prefetch_ahead512(w + i);
        const __m256i sm = k4_scales_mins(w[i].scales);
        // d and dmin side by side, times the activations' scale.
        std::uint32_t dd;
        std::memcpy(&dd, &w[i].d, 4);
        const __m128 scale2 = _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(dd))), _mm_set1_ps(a[i].d));
        const __m256i m16 = _mm256_permutexvar_epi16(min_index, sm);
        acc_min = _mm256_fnmadd_ps(_mm256_permutevar8x32_ps(_mm256_castps128_ps256(scale2), _mm256_set1_epi32(1)),
                                   _mm256_cvtepi32_ps(_mm256_madd_epi16(m16, load256(a[i].bsums))), acc_min);
        const __m512i scales = _mm512_castsi256_si512(sm);
        __m512i sum0 = _mm512_setzero_si512(), sum1 = _mm512_setzero_si512();
        __m512i hb;
        if constexpr (kFive) hb = _mm512_broadcast_i64x4(load256(w[i].qh));
        for (int c = 0; c < 4; c += 2) {
            const __m512i q0 = _mm512_broadcast_i64x4(load256(w[i].qs + 32 * c));
            const __m512i q1 = _mm512_broadcast_i64x4(load256(w[i].qs + 32 * c + 32));
            __m512i l0 = _mm512_and_si512(_mm512_srlv_epi16(q0, nibble_shift), m4);
            __m512i l1 = _mm512_and_si512(_mm512_srlv_epi16(q1, nibble_shift), m4);
            if constexpr (kFive) {
                // The fifth bit of value 64c + j: bit 2c of qh[j] for the low
                // nibbles (first half), bit 2c + 1 for the high ones.
                const __m512i s0 = _mm512_add_epi16(half_bit, _mm512_set1_epi16(static_cast<short>(2 * c)));
                const __m512i s1 = _mm512_add_epi16(half_bit, _mm512_set1_epi16(static_cast<short>(2 * c + 2)));
                l0 = _mm512_or_si512(l0, _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(hb, s0), one), 4));
                l1 = _mm512_or_si512(l1, _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(hb, s1), one), 4));
            }
            const __m512i p0 = _mm512_maddubs_epi16(l0, _mm512_loadu_si512(a[i].qs + 64 * c));
            const __m512i p1 = _mm512_maddubs_epi16(l1, _mm512_loadu_si512(a[i].qs + 64 * c + 64));
            sum0 = _mm512_dpwssd_epi32(sum0, p0, _mm512_permutexvar_epi16(index[c], scales));
            sum1 = _mm512_dpwssd_epi32(sum1, p1, _mm512_permutexvar_epi16(index[c + 1], scales));
        }
        acc = _mm512_fmadd_ps(_mm512_broadcastss_ps(scale2), _mm512_cvtepi32_ps(_mm512_add_epi32(sum0, sum1)), acc);
    }
    return _mm512_reduce_add_ps(acc) + detail::simd::hsum8(acc_min);
}

// The scales of two 32-value blocks over the two halves of a register.
PV_AVX512 inline __m512 pair_scale(float s0, float s1) {
    return _mm512_insertf32x8(_mm512_set1_ps(s0), _mm256_set1_ps(s1), 1);
}

// Q8_0 against Q8_0, two blocks per step: the activations negated where the
// weight is negative, then unsigned-by-signed byte dot products of the
// weight's magnitudes (-128 becomes 128, which stays exact).
PV_AVX512 float dot_q8_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ8_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    const std::size_t blocks = n / kQK;
    __m512 acc = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        prefetch_ahead512(w + i);
        const __m512i wq = join(load256(w[i].qs), load256(w[i + 1].qs));
        const __m512i aq = join(load256(a[i].qs), load256(a[i + 1].qs));
        const __m512i signed_a = _mm512_mask_sub_epi8(aq, _mm512_movepi8_mask(wq), _mm512_setzero_si512(), aq);
        const __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(wq), signed_a);
        acc = _mm512_fmadd_ps(pair_scale(fp16(w[i].d) * fp16(a[i].d), fp16(w[i + 1].d) * fp16(a[i + 1].d)),
                              _mm512_cvtepi32_ps(s), acc);
    }
    float sum = _mm512_reduce_add_ps(acc);
    if (i < blocks) {
        const __m256i wq = load256(w[i].qs), aq = load256(a[i].qs);
        const __m256i signed_a = _mm256_mask_sub_epi8(aq, _mm256_movepi8_mask(wq), _mm256_setzero_si256(), aq);
        const __m256i s = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(wq), signed_a);
        sum += fp16(w[i].d) * fp16(a[i].d) * detail::simd::hsum8(_mm256_cvtepi32_ps(s));
    }
    return sum;
}

// Q4_0 against Q8_0, two blocks per step: the nibbles (0..15) by the
// activations, less 8 times the activations' sum, both by VNNI.
PV_AVX512 float dot_q4_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ4_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    const std::size_t blocks = n / kQK;
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m512i eights = _mm512_set1_epi8(8);
    __m512 acc = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        prefetch_ahead512(w + i);
        // [qs of block i | qs of block i + 1]: low nibbles are values 0..15,
        // high nibbles 16..31; laid out as [lo i, hi i, lo i+1, hi i+1].
        const __m256i packed = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].qs))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i + 1].qs)), 1);
        const __m256i lo = _mm256_and_si256(packed, m4), hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), m4);
        const __m512i joined = join(lo, hi);  // [lo i, lo i+1, hi i, hi i+1]
        const __m512i qq = _mm512_shuffle_i64x2(joined, joined, _MM_SHUFFLE(3, 1, 2, 0));
        const __m512i aq = join(load256(a[i].qs), load256(a[i + 1].qs));
        const __m512i s = _mm512_sub_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), qq, aq),
                                           _mm512_dpbusd_epi32(_mm512_setzero_si512(), eights, aq));
        acc = _mm512_fmadd_ps(pair_scale(fp16(w[i].d) * fp16(a[i].d), fp16(w[i + 1].d) * fp16(a[i + 1].d)),
                              _mm512_cvtepi32_ps(s), acc);
    }
    float sum = _mm512_reduce_add_ps(acc);
    for (; i < blocks; ++i) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].qs));
        const __m256i q = _mm256_and_si256(
            _mm256_inserti128_si256(_mm256_castsi128_si256(packed), _mm_srli_epi16(packed, 4), 1), m4);
        const __m256i aq = load256(a[i].qs);
        const __m256i s = _mm256_sub_epi32(_mm256_dpbusd_epi32(_mm256_setzero_si256(), q, aq),
                                           _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(8), aq));
        sum += fp16(w[i].d) * fp16(a[i].d) * detail::simd::hsum8(_mm256_cvtepi32_ps(s));
    }
    return sum;
}

// Four Q4_0 weight rows against one Q8_0 row, two blocks per step as above,
// the activations' part computed once for the four rows.
PV_AVX512 void dot4_q4_0(std::size_t n, const void* wv, std::size_t w_row_bytes, const void* av, float* out) {
    const auto* a = static_cast<const BlockQ8_0*>(av);
    const BlockQ4_0* w[4];
    for (int r = 0; r < 4; ++r) w[r] = reinterpret_cast<const BlockQ4_0*>(static_cast<const std::byte*>(wv) + r * w_row_bytes);
    const std::size_t blocks = n / kQK;
    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m512i eights = _mm512_set1_epi8(8);
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    std::size_t i = 0;
    for (; i + 2 <= blocks; i += 2) {
        const __m512i aq = join(load256(a[i].qs), load256(a[i + 1].qs));
        const __m512i offset = _mm512_dpbusd_epi32(_mm512_setzero_si512(), eights, aq);
        const float da0 = fp16(a[i].d), da1 = fp16(a[i + 1].d);
        for (int r = 0; r < 4; ++r) {
            // The four rows lie one after another: fetch the next four rows
            // ahead, in their order in memory, at the rate they are read.
            prefetch_ahead512(w[0] + 4 * i + 2 * r, 4 * w_row_bytes);
            const __m256i packed = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[r][i].qs))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[r][i + 1].qs)), 1);
            const __m256i lo = _mm256_and_si256(packed, m4), hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), m4);
            const __m512i joined = join(lo, hi);
            const __m512i qq = _mm512_shuffle_i64x2(joined, joined, _MM_SHUFFLE(3, 1, 2, 0));
            const __m512i s = _mm512_sub_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), qq, aq), offset);
            acc[r] = _mm512_fmadd_ps(pair_scale(fp16(w[r][i].d) * da0, fp16(w[r][i + 1].d) * da1), _mm512_cvtepi32_ps(s),
                                     acc[r]);
        }
    }
    for (int r = 0; r < 4; ++r) {
        out[r] = _mm512_reduce_add_ps(acc[r]);
        if (i < blocks) out[r] += dot_q4_0(kQK, w[r] + i, a + i);
    }
}

}  // namespace

VecDot vec_dot_avx512(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_0: return dot_q4_0;
        case GgmlDType::Q8_0: return dot_q8_0;
        case GgmlDType::Q4K: return dot_k4<false, BlockQ4K>;
        case GgmlDType::Q5K: return dot_k4<true, BlockQ5K>;
        case GgmlDType::Q6K: return dot_q6k;
        default: return nullptr;
    }
}

VecDot4 vec_dot4_avx512(GgmlDType t) { return t == GgmlDType::Q4_0 ? dot4_q4_0 : nullptr; }

}  // namespace tensor::qdetail
