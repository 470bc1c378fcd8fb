// Rows interleaved 16 by 16 and their products with up to three activation
// rows. Per block of 16 rows and each four activations, one byte dot product
// gives all 16 rows' partial sums side by side: VNNI at AVX-512 (16 lanes),
// maddubs at AVX2 (two registers of 8 rows, 16-bit sums widened once per
// scale group).

#include "platform/tensor/quantized/src/row_groups.hpp"

#include "platform/tensor/quantized/src/kernels.hpp"

#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tensor::qdetail {
namespace {

// ---- layouts ---------------------------------------------------------------------

// The 256 levels of a K block in value order: Q4K 0..15, Q5K 0..31, Q6K 0..63.
template <bool kFive, typename Block>
void k4_levels(const Block& w, std::uint8_t* q) {
    for (int e = 0; e < kQKK; ++e) {
        const int c = e / 64, l = e % 32;
        const bool high = (e % 64) >= 32;
        int v = high ? (w.qs[32 * c + l] >> 4) : (w.qs[32 * c + l] & 0xF);
        if constexpr (kFive) v |= ((w.qh[l] >> (2 * c + (high ? 1 : 0))) & 1) << 4;
        q[e] = static_cast<std::uint8_t>(v);
    }
}
void q6k_levels(const BlockQ6K& w, std::uint8_t* q) {
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ql = w.ql + 64 * h;
        const std::uint8_t* qh = w.qh + 32 * h;
        std::uint8_t* y = q + 128 * h;
        for (int l = 0; l < 32; ++l) {
            y[l] = static_cast<std::uint8_t>((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4));
            y[l + 32] = static_cast<std::uint8_t>((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4));
            y[l + 64] = static_cast<std::uint8_t>((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4));
            y[l + 96] = static_cast<std::uint8_t>((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4));
        }
    }
}

// Chunk of row r over the 8 values q[0..7]: their low 4 bits, two to a byte.
inline void put_chunk(std::uint8_t* chunk, std::size_t r, const std::uint8_t* q) {
    for (int i = 0; i < 4; ++i) chunk[4 * r + i] = static_cast<std::uint8_t>((q[i] & 0xF) | ((q[4 + i] & 0xF) << 4));
}
inline void get_chunk(const std::uint8_t* chunk, std::size_t r, std::uint8_t* q) {
    for (int i = 0; i < 4; ++i) {
        q[i] = chunk[4 * r + i] & 0xF;
        q[4 + i] = chunk[4 * r + i] >> 4;
    }
}

void put_q4_0(GroupBlockQ4_0& dst, std::size_t r, const BlockQ4_0& src) {
    std::uint8_t q[kQK];
    for (int j = 0; j < 16; ++j) {
        q[j] = src.qs[j] & 0xF;
        q[j + 16] = src.qs[j] >> 4;
    }
    dst.d[r] = src.d;
    for (int c = 0; c < 4; ++c) put_chunk(dst.qs[c], r, q + 8 * c);
}

void put_q8_0(GroupBlockQ8_0& dst, std::size_t r, const BlockQ8_0& src) {
    dst.d[r] = src.d;
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i < 4; ++i) dst.qs[c][4 * r + i] = static_cast<std::uint8_t>(src.qs[4 * c + i]) ^ 0x80;
}

template <bool kFive, typename Group, typename Block>
void put_k4(Group& dst, std::size_t r, const Block& src) {
    std::uint8_t q[kQKK];
    k4_levels<kFive>(src, q);
    dst.head.d[r] = src.d;
    dst.head.dmin[r] = src.dmin;
    for (int g = 0; g < 8; ++g) {
        std::uint8_t sc, m;
        scale_min_k4(g, src.scales, &sc, &m);
        dst.head.scales[g][r] = sc;
        dst.head.mins[g / 2][r][g % 2] = m;
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* v = q + 32 * g + 8 * c;
            put_chunk(dst.grp[g].qs[c], r, v);
            if constexpr (kFive)
                for (int i = 0; i < 4; ++i) {
                    std::uint8_t& h = dst.grp[g].qh[4 * r + i];
                    h = static_cast<std::uint8_t>(h | ((v[i] >> 4) << c) | ((v[4 + i] >> 4) << (4 + c)));
                }
        }
    }
}

void put_q6k(GroupBlockQ6K& dst, std::size_t r, const BlockQ6K& src) {
    std::uint8_t q[kQKK];
    q6k_levels(src, q);
    dst.d[r] = src.d;
    for (int g = 0; g < 16; ++g) {
        dst.scales[g / 2][r][g % 2] = src.scales[g];
        const std::uint8_t* v = q + 16 * g;
        for (int c = 0; c < 2; ++c) put_chunk(dst.grp[g].qs[c], r, v + 8 * c);
        for (int i = 0; i < 4; ++i)
            dst.grp[g].qh[4 * r + i] = static_cast<std::uint8_t>((v[i] >> 4) | ((v[4 + i] >> 4) << 2) | ((v[8 + i] >> 4) << 4) |
                                                             ((v[12 + i] >> 4) << 6));
    }
}

}  // namespace

bool has_grouped_layout(GgmlDType t) {
    return t == GgmlDType::Q4_0 || t == GgmlDType::Q8_0 || t == GgmlDType::Q4K || t == GgmlDType::Q5K || t == GgmlDType::Q6K;
}

std::size_t grouped_block_bytes(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_0: return sizeof(GroupBlockQ4_0);
        case GgmlDType::Q8_0: return sizeof(GroupBlockQ8_0);
        case GgmlDType::Q4K: return sizeof(GroupBlockQ4K);
        case GgmlDType::Q5K: return sizeof(GroupBlockQ5K);
        case GgmlDType::Q6K: return sizeof(GroupBlockQ6K);
        default: return 0;
    }
}

void group_rows(GgmlDType t, const std::byte* w, std::size_t rows, std::size_t row_bytes, std::size_t blocks,
                std::size_t g0, std::size_t g1, std::byte* out) {
    const std::size_t bytes = grouped_block_bytes(t);
    for (std::size_t g = g0; g < g1; ++g)
        for (std::size_t b = 0; b < blocks; ++b) {
            std::byte* dst = out + (g * blocks + b) * bytes;
            std::memset(dst, 0, bytes);
            for (std::size_t r = 0; r < kGroupRows && g * kGroupRows + r < rows; ++r) {
                const std::byte* row = w + (g * kGroupRows + r) * row_bytes;
                switch (t) {
                    case GgmlDType::Q4_0:
                        put_q4_0(*reinterpret_cast<GroupBlockQ4_0*>(dst), r, reinterpret_cast<const BlockQ4_0*>(row)[b]);
                        break;
                    case GgmlDType::Q8_0:
                        put_q8_0(*reinterpret_cast<GroupBlockQ8_0*>(dst), r, reinterpret_cast<const BlockQ8_0*>(row)[b]);
                        break;
                    case GgmlDType::Q4K:
                        put_k4<false>(*reinterpret_cast<GroupBlockQ4K*>(dst), r, reinterpret_cast<const BlockQ4K*>(row)[b]);
                        break;
                    case GgmlDType::Q5K:
                        put_k4<true>(*reinterpret_cast<GroupBlockQ5K*>(dst), r, reinterpret_cast<const BlockQ5K*>(row)[b]);
                        break;
                    default: put_q6k(*reinterpret_cast<GroupBlockQ6K*>(dst), r, reinterpret_cast<const BlockQ6K*>(row)[b]); break;
                }
            }
        }
}

void ungroup_q4_0(const std::byte* g, std::size_t blocks, int r, std::uint8_t* levels, float* d) {
    const auto* gb = reinterpret_cast<const GroupBlockQ4_0*>(g);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < 4; ++c) get_chunk(gb[b].qs[c], static_cast<std::size_t>(r), levels + b * kQK + 8 * c);
        d[b] = fp16(gb[b].d[r]);
    }
}

namespace {

template <bool kFive, typename Group>
void ungroup_k4(const Group& g, int r, KRow& out) {
    const auto at = [](int group) { return group % 2 == 0 ? group / 2 : 8 + group / 2; };
    for (int grp = 0; grp < 8; ++grp) {
        for (int c = 0; c < 4; ++c) {
            std::uint8_t* v = out.q + 32 * grp + 8 * c;
            get_chunk(g.grp[grp].qs[c], static_cast<std::size_t>(r), v);
            if constexpr (kFive)
                for (int i = 0; i < 4; ++i) {
                    const std::uint8_t h = g.grp[grp].qh[4 * r + i];
                    v[i] = static_cast<std::uint8_t>(v[i] | (((h >> c) & 1) << 4));
                    v[4 + i] = static_cast<std::uint8_t>(v[4 + i] | (((h >> (4 + c)) & 1) << 4));
                }
        }
        for (int h = 0; h < 2; ++h) {
            out.scale[at(2 * grp + h)] = g.head.scales[grp][r];
            out.offset[2 * grp + h] = g.head.mins[grp / 2][r][grp % 2];
        }
    }
    out.d = fp16(g.head.d[r]);
    out.dm = fp16(g.head.dmin[r]);
}

}  // namespace

void ungroup_q8_0(const std::byte* g, std::size_t blocks, int r, std::int8_t* levels, float* d) {
    const auto* gb = reinterpret_cast<const GroupBlockQ8_0*>(g);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < 4; ++i) levels[b * kQK + 4 * c + i] = static_cast<std::int8_t>(gb[b].qs[c][4 * r + i] ^ 0x80);
        d[b] = fp16(gb[b].d[r]);
    }
}

void ungroup_k(GgmlDType t, const std::byte* block, int r, KRow& out) {
    if (t == GgmlDType::Q4K) return ungroup_k4<false>(*reinterpret_cast<const GroupBlockQ4K*>(block), r, out);
    if (t == GgmlDType::Q5K) return ungroup_k4<true>(*reinterpret_cast<const GroupBlockQ5K*>(block), r, out);
    const auto& g = *reinterpret_cast<const GroupBlockQ6K*>(block);
    for (int grp = 0; grp < 16; ++grp) {
        std::uint8_t* v = out.q + 16 * grp;
        for (int c = 0; c < 2; ++c) get_chunk(g.grp[grp].qs[c], static_cast<std::size_t>(r), v + 8 * c);
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t h = g.grp[grp].qh[4 * r + i];
            v[i] = static_cast<std::uint8_t>(v[i] | ((h & 3) << 4));
            v[4 + i] = static_cast<std::uint8_t>(v[4 + i] | (((h >> 2) & 3) << 4));
            v[8 + i] = static_cast<std::uint8_t>(v[8 + i] | (((h >> 4) & 3) << 4));
            v[12 + i] = static_cast<std::uint8_t>(v[12 + i] | (((h >> 6) & 3) << 4));
        }
        const int sc = g.scales[grp / 2][r][grp % 2];
        out.scale[grp % 2 == 0 ? grp / 2 : 8 + grp / 2] = static_cast<std::int16_t>(sc);
        out.offset[grp] = static_cast<std::int16_t>(32 * sc);
    }
    out.d = out.dm = fp16(g.d[r]);
}

void group_activations(GgmlDType t, const void* a, std::size_t blocks, GroupActivation* out) {
    for (std::size_t b = 0; b < blocks; ++b) {
        GroupActivation& o = out[b];
        o = {};
        if (t == GgmlDType::Q4_0 || t == GgmlDType::Q8_0) {
            const BlockQ8_0& blk = static_cast<const BlockQ8_0*>(a)[b];
            int sum = 0;
            for (int j = 0; j < kQK; ++j) sum += blk.qs[j];
            o.d = fp16(blk.d);
            o.word[0] = (t == GgmlDType::Q4_0 ? -8 : -128) * sum;
            continue;
        }
        const BlockQ8K& blk = static_cast<const BlockQ8K*>(a)[b];
        o.d = blk.d;
        if (t == GgmlDType::Q6K) continue;
        for (int j = 0; j < 4; ++j) {
            const int lo = blk.bsums[4 * j] + blk.bsums[4 * j + 1], hi = blk.bsums[4 * j + 2] + blk.bsums[4 * j + 3];
            o.word[j] = static_cast<std::int32_t>((static_cast<std::uint32_t>(lo) & 0xFFFF) | (static_cast<std::uint32_t>(hi) << 16));
        }
    }
}

namespace {

// ---- kernels ---------------------------------------------------------------------

// Four activations as one 32-bit word.
inline std::int32_t four(const std::int8_t* q) {
    std::int32_t x;
    std::memcpy(&x, q, 4);
    return x;
}

inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The scales of 16 rows (bytes) over two registers of 16-bit pairs, each
// row's scale in both halves of its 32-bit lane.
inline void pair_scales_u8(const std::uint8_t* s, __m256i& lo, __m256i& hi) {
    const __m128i x = load128(s);
    lo = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(x, x));
    hi = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(x, x));
}

template <int A>
void q4_0_avx2(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act, float* out,
               std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ4_0*>(wv);
    const BlockQ8_0* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8_0*>(av[i]);
    const __m256i m4 = _mm256_set1_epi8(0xF), ones = _mm256_set1_epi16(1);
    __m256 acc[A][2];
    for (auto& v : acc) v[0] = v[1] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ4_0& g = w[b];
        // 16-bit sums: 16 products of a level (<= 15) and an activation
        // (|a| <= 127) stay within 30480.
        __m256i s[A][2];
        for (auto& v : s) v[0] = v[1] = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            const __m256i w0 = load256(g.qs[c]), w1 = load256(g.qs[c] + 32);
            const __m256i lo0 = _mm256_and_si256(w0, m4), hi0 = _mm256_and_si256(_mm256_srli_epi16(w0, 4), m4);
            const __m256i lo1 = _mm256_and_si256(w1, m4), hi1 = _mm256_and_si256(_mm256_srli_epi16(w1, 4), m4);
            for (int i = 0; i < A; ++i) {
                const __m256i xl = _mm256_set1_epi32(four(a[i][b].qs + 8 * c)), xh = _mm256_set1_epi32(four(a[i][b].qs + 8 * c + 4));
                s[i][0] = _mm256_add_epi16(s[i][0], _mm256_add_epi16(_mm256_maddubs_epi16(lo0, xl), _mm256_maddubs_epi16(hi0, xh)));
                s[i][1] = _mm256_add_epi16(s[i][1], _mm256_add_epi16(_mm256_maddubs_epi16(lo1, xl), _mm256_maddubs_epi16(hi1, xh)));
            }
        }
        const __m256 d0 = _mm256_cvtph_ps(load128(g.d)), d1 = _mm256_cvtph_ps(load128(g.d + 8));
        for (int i = 0; i < A; ++i) {
            const __m256i off = _mm256_set1_epi32(act[i][b].word[0]);
            const __m256 da = _mm256_set1_ps(act[i][b].d);
            const __m256i v0 = _mm256_add_epi32(_mm256_madd_epi16(s[i][0], ones), off);
            const __m256i v1 = _mm256_add_epi32(_mm256_madd_epi16(s[i][1], ones), off);
            acc[i][0] = _mm256_fmadd_ps(_mm256_mul_ps(d0, da), _mm256_cvtepi32_ps(v0), acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(_mm256_mul_ps(d1, da), _mm256_cvtepi32_ps(v1), acc[i][1]);
        }
    }
    for (int i = 0; i < A; ++i) {
        _mm256_storeu_ps(out + i * ldo, acc[i][0]);
        _mm256_storeu_ps(out + i * ldo + 8, acc[i][1]);
    }
}

template <int A>
PV_AVX512 void q4_0_avx512(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act,
                           float* out, std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ4_0*>(wv);
    const BlockQ8_0* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8_0*>(av[i]);
    const __m512i m4 = _mm512_set1_epi8(0xF);
    __m512 acc[A];
    for (auto& v : acc) v = _mm512_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ4_0& g = w[b];
        __m512i lo[A], hi[A];
        for (int i = 0; i < A; ++i) {
            lo[i] = _mm512_set1_epi32(act[i][b].word[0]);
            hi[i] = _mm512_setzero_si512();
        }
        for (int c = 0; c < 4; ++c) {
            const __m512i wq = _mm512_loadu_si512(g.qs[c]);
            const __m512i l = _mm512_and_si512(wq, m4), h = _mm512_and_si512(_mm512_srli_epi16(wq, 4), m4);
            for (int i = 0; i < A; ++i) {
                lo[i] = _mm512_dpbusd_epi32(lo[i], l, _mm512_set1_epi32(four(a[i][b].qs + 8 * c)));
                hi[i] = _mm512_dpbusd_epi32(hi[i], h, _mm512_set1_epi32(four(a[i][b].qs + 8 * c + 4)));
            }
        }
        const __m512 d = _mm512_cvtph_ps(load256(g.d));
        for (int i = 0; i < A; ++i)
            acc[i] = _mm512_fmadd_ps(_mm512_mul_ps(d, _mm512_set1_ps(act[i][b].d)), _mm512_cvtepi32_ps(_mm512_add_epi32(lo[i], hi[i])),
                                     acc[i]);
    }
    for (int i = 0; i < A; ++i) _mm512_storeu_ps(out + i * ldo, acc[i]);
}

// Q8_0: the levels back to signed, then the sign trick (maddubs of the
// magnitudes, 128 at most, with the activations given the weight's signs),
// widened to 32 bits at once (two products of 128 * 127 fill 16 bits).
template <int A>
void q8_0_avx2(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act, float* out,
               std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ8_0*>(wv);
    const BlockQ8_0* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8_0*>(av[i]);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80)), ones = _mm256_set1_epi16(1);
    __m256 acc[A][2];
    for (auto& v : acc) v[0] = v[1] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ8_0& g = w[b];
        __m256i s[A][2];
        for (auto& v : s) v[0] = v[1] = _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            const __m256i q0 = _mm256_xor_si256(load256(g.qs[c]), flip), q1 = _mm256_xor_si256(load256(g.qs[c] + 32), flip);
            const __m256i m0 = _mm256_abs_epi8(q0), m1 = _mm256_abs_epi8(q1);
            for (int i = 0; i < A; ++i) {
                const __m256i x = _mm256_set1_epi32(four(a[i][b].qs + 4 * c));
                s[i][0] = _mm256_add_epi32(s[i][0], _mm256_madd_epi16(_mm256_maddubs_epi16(m0, _mm256_sign_epi8(x, q0)), ones));
                s[i][1] = _mm256_add_epi32(s[i][1], _mm256_madd_epi16(_mm256_maddubs_epi16(m1, _mm256_sign_epi8(x, q1)), ones));
            }
        }
        const __m256 d0 = _mm256_cvtph_ps(load128(g.d)), d1 = _mm256_cvtph_ps(load128(g.d + 8));
        for (int i = 0; i < A; ++i) {
            const __m256 da = _mm256_set1_ps(act[i][b].d);
            acc[i][0] = _mm256_fmadd_ps(_mm256_mul_ps(d0, da), _mm256_cvtepi32_ps(s[i][0]), acc[i][0]);
            acc[i][1] = _mm256_fmadd_ps(_mm256_mul_ps(d1, da), _mm256_cvtepi32_ps(s[i][1]), acc[i][1]);
        }
    }
    for (int i = 0; i < A; ++i) {
        _mm256_storeu_ps(out + i * ldo, acc[i][0]);
        _mm256_storeu_ps(out + i * ldo + 8, acc[i][1]);
    }
}

// Q8_0 at AVX-512: the unsigned levels (q + 128) by the activations, less
// 128 times the activations' sum.
template <int A>
PV_AVX512 void q8_0_avx512(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act,
                           float* out, std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ8_0*>(wv);
    const BlockQ8_0* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8_0*>(av[i]);
    __m512 acc[A];
    for (auto& v : acc) v = _mm512_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ8_0& g = w[b];
        __m512i lo[A], hi[A];
        for (int i = 0; i < A; ++i) {
            lo[i] = _mm512_set1_epi32(act[i][b].word[0]);
            hi[i] = _mm512_setzero_si512();
        }
        for (int c = 0; c < 8; c += 2) {
            const __m512i u0 = _mm512_loadu_si512(g.qs[c]), u1 = _mm512_loadu_si512(g.qs[c + 1]);
            for (int i = 0; i < A; ++i) {
                lo[i] = _mm512_dpbusd_epi32(lo[i], u0, _mm512_set1_epi32(four(a[i][b].qs + 4 * c)));
                hi[i] = _mm512_dpbusd_epi32(hi[i], u1, _mm512_set1_epi32(four(a[i][b].qs + 4 * c + 4)));
            }
        }
        const __m512 d = _mm512_cvtph_ps(load256(g.d));
        for (int i = 0; i < A; ++i)
            acc[i] = _mm512_fmadd_ps(_mm512_mul_ps(d, _mm512_set1_ps(act[i][b].d)), _mm512_cvtepi32_ps(_mm512_add_epi32(lo[i], hi[i])),
                                     acc[i]);
    }
    for (int i = 0; i < A; ++i) _mm512_storeu_ps(out + i * ldo, acc[i]);
}

// Q4K and Q5K. Each group's 32 products per row are summed in 16 bits
// (Q4K: 32 levels <= 15 times |a| <= 128 stay within 30720; Q5K: two sums of
// 16 levels <= 31, 31744), then weighted by the group scales in 32 bits.
template <int A, bool kFive>
void k4_avx2(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act, float* out,
             std::size_t ldo) {
    using Group = std::conditional_t<kFive, GroupBlockQ5K, GroupBlockQ4K>;
    constexpr std::size_t kBytes = sizeof(Group);
    constexpr int kParts = kFive ? 2 : 1;
    const BlockQ8K* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8K*>(av[i]);
    const __m256i m4 = _mm256_set1_epi8(0xF), bit4 = _mm256_set1_epi8(0x10);
    __m256 acc[A][2];
    for (auto& v : acc) v[0] = v[1] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto& g = *reinterpret_cast<const Group*>(wv + b * kBytes);
        __m256i sumi[A][2], msum[A][2];
        for (int i = 0; i < A; ++i) sumi[i][0] = sumi[i][1] = msum[i][0] = msum[i][1] = _mm256_setzero_si256();
        for (int grp = 0; grp < 8; ++grp) {
            __m256i hb0 = _mm256_setzero_si256(), hb1 = hb0;
            if constexpr (kFive) {
                hb0 = load256(g.grp[grp].qh);
                hb1 = load256(g.grp[grp].qh + 32);
            }
            __m256i s[A][2][kParts];
            for (auto& v : s)
                for (auto& h : v)
                    for (auto& p : h) p = _mm256_setzero_si256();
            for (int c = 0; c < 4; ++c) {
                const __m256i w0 = load256(g.grp[grp].qs[c]), w1 = load256(g.grp[grp].qs[c] + 32);
                __m256i l0 = _mm256_and_si256(w0, m4), h0 = _mm256_and_si256(_mm256_srli_epi16(w0, 4), m4);
                __m256i l1 = _mm256_and_si256(w1, m4), h1 = _mm256_and_si256(_mm256_srli_epi16(w1, 4), m4);
                if constexpr (kFive) {
                    const __m128i up = _mm_cvtsi32_si128(4 - c), down = _mm_cvtsi32_si128(c);
                    l0 = _mm256_or_si256(l0, _mm256_and_si256(_mm256_sll_epi16(hb0, up), bit4));
                    h0 = _mm256_or_si256(h0, _mm256_and_si256(_mm256_srl_epi16(hb0, down), bit4));
                    l1 = _mm256_or_si256(l1, _mm256_and_si256(_mm256_sll_epi16(hb1, up), bit4));
                    h1 = _mm256_or_si256(h1, _mm256_and_si256(_mm256_srl_epi16(hb1, down), bit4));
                }
                const int part = kFive ? c / 2 : 0;
                for (int i = 0; i < A; ++i) {
                    const std::int8_t* q = a[i][b].qs + 32 * grp + 8 * c;
                    const __m256i xl = _mm256_set1_epi32(four(q)), xh = _mm256_set1_epi32(four(q + 4));
                    s[i][0][part] = _mm256_add_epi16(s[i][0][part], _mm256_add_epi16(_mm256_maddubs_epi16(l0, xl), _mm256_maddubs_epi16(h0, xh)));
                    s[i][1][part] = _mm256_add_epi16(s[i][1][part], _mm256_add_epi16(_mm256_maddubs_epi16(l1, xl), _mm256_maddubs_epi16(h1, xh)));
                }
            }
            __m256i sc[2];
            pair_scales_u8(g.head.scales[grp], sc[0], sc[1]);
            for (int i = 0; i < A; ++i)
                for (int h = 0; h < 2; ++h)
                    for (int p = 0; p < kParts; ++p) sumi[i][h] = _mm256_add_epi32(sumi[i][h], _mm256_madd_epi16(s[i][h][p], sc[h]));
        }
        for (int j = 0; j < 4; ++j) {
            const __m256i mins = load256(g.head.mins[j]);
            const __m256i m0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(mins)), m1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(mins, 1));
            for (int i = 0; i < A; ++i) {
                const __m256i sums = _mm256_set1_epi32(act[i][b].word[j]);
                msum[i][0] = _mm256_add_epi32(msum[i][0], _mm256_madd_epi16(m0, sums));
                msum[i][1] = _mm256_add_epi32(msum[i][1], _mm256_madd_epi16(m1, sums));
            }
        }
        for (int h = 0; h < 2; ++h) {
            const __m256 d = _mm256_cvtph_ps(load128(g.head.d + 8 * h)), dm = _mm256_cvtph_ps(load128(g.head.dmin + 8 * h));
            for (int i = 0; i < A; ++i) {
                const __m256 ad = _mm256_set1_ps(a[i][b].d);
                acc[i][h] = _mm256_fmadd_ps(_mm256_mul_ps(d, ad), _mm256_cvtepi32_ps(sumi[i][h]), acc[i][h]);
                acc[i][h] = _mm256_fnmadd_ps(_mm256_mul_ps(dm, ad), _mm256_cvtepi32_ps(msum[i][h]), acc[i][h]);
            }
        }
    }
    for (int i = 0; i < A; ++i) {
        _mm256_storeu_ps(out + i * ldo, acc[i][0]);
        _mm256_storeu_ps(out + i * ldo + 8, acc[i][1]);
    }
}

// A | (B & C), one ternary logic instruction.
constexpr int kOrAnd = 0xF8;

template <int A, bool kFive>
PV_AVX512 void k4_avx512(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const* act,
                         float* out, std::size_t ldo) {
    using Group = std::conditional_t<kFive, GroupBlockQ5K, GroupBlockQ4K>;
    constexpr std::size_t kBytes = sizeof(Group);
    const BlockQ8K* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8K*>(av[i]);
    const __m512i m4 = _mm512_set1_epi8(0xF), bit4 = _mm512_set1_epi8(0x10);
    __m512 acc[A];
    for (auto& v : acc) v = _mm512_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto& g = *reinterpret_cast<const Group*>(wv + b * kBytes);
        __m512i sumi[A], msum[A];
        for (int i = 0; i < A; ++i) sumi[i] = msum[i] = _mm512_setzero_si512();
        for (int grp = 0; grp < 8; ++grp) {
            __m512i hb = _mm512_setzero_si512();
            if constexpr (kFive) hb = _mm512_loadu_si512(g.grp[grp].qh);
            __m512i lo[A], hi[A];
            for (int i = 0; i < A; ++i) lo[i] = hi[i] = _mm512_setzero_si512();
            for (int c = 0; c < 4; ++c) {
                const __m512i wq = _mm512_loadu_si512(g.grp[grp].qs[c]);
                __m512i l = _mm512_and_si512(wq, m4), h = _mm512_and_si512(_mm512_srli_epi16(wq, 4), m4);
                if constexpr (kFive) {
                    l = _mm512_ternarylogic_epi32(l, _mm512_sll_epi16(hb, _mm_cvtsi32_si128(4 - c)), bit4, kOrAnd);
                    h = _mm512_ternarylogic_epi32(h, _mm512_srl_epi16(hb, _mm_cvtsi32_si128(c)), bit4, kOrAnd);
                }
                for (int i = 0; i < A; ++i) {
                    const std::int8_t* q = a[i][b].qs + 32 * grp + 8 * c;
                    lo[i] = _mm512_dpbusd_epi32(lo[i], l, _mm512_set1_epi32(four(q)));
                    hi[i] = _mm512_dpbusd_epi32(hi[i], h, _mm512_set1_epi32(four(q + 4)));
                }
            }
            const __m512i sc = _mm512_cvtepu8_epi32(load128(g.head.scales[grp]));
            for (int i = 0; i < A; ++i) sumi[i] = _mm512_add_epi32(sumi[i], _mm512_mullo_epi32(_mm512_add_epi32(lo[i], hi[i]), sc));
        }
        for (int j = 0; j < 4; ++j) {
            const __m512i mins = _mm512_cvtepu8_epi16(load256(g.head.mins[j]));
            for (int i = 0; i < A; ++i) msum[i] = _mm512_dpwssd_epi32(msum[i], mins, _mm512_set1_epi32(act[i][b].word[j]));
        }
        const __m512 d = _mm512_cvtph_ps(load256(g.head.d)), dm = _mm512_cvtph_ps(load256(g.head.dmin));
        for (int i = 0; i < A; ++i) {
            const __m512 ad = _mm512_set1_ps(a[i][b].d);
            acc[i] = _mm512_fmadd_ps(_mm512_mul_ps(d, ad), _mm512_cvtepi32_ps(sumi[i]), acc[i]);
            acc[i] = _mm512_fnmadd_ps(_mm512_mul_ps(dm, ad), _mm512_cvtepi32_ps(msum[i]), acc[i]);
        }
    }
    for (int i = 0; i < A; ++i) _mm512_storeu_ps(out + i * ldo, acc[i]);
}

// Q6K: levels 0..63 (stored +32). Two products of 4 values each per 16-bit
// lane (63 * 128 * 4 = 32256) before the group scale widens them; the +32
// comes back as 32 * sum(scale * group sum of a).
template <int A>
void q6k_avx2(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const*, float* out,
              std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ6K*>(wv);
    const BlockQ8K* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8K*>(av[i]);
    const __m256i m4 = _mm256_set1_epi8(0xF), m30 = _mm256_set1_epi8(0x30);
    // Each row's scale of the even (odd) group of a pair in both halves of its lane.
    const __m256i even = _mm256_set_epi8(13, 12, 13, 12, 9, 8, 9, 8, 5, 4, 5, 4, 1, 0, 1, 0, 13, 12, 13, 12, 9, 8, 9, 8, 5, 4, 5, 4, 1, 0, 1, 0);
    const __m256i odd = _mm256_set_epi8(15, 14, 15, 14, 11, 10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2, 15, 14, 15, 14, 11, 10, 11, 10, 7, 6, 7, 6, 3, 2, 3, 2);
    __m256 acc[A][2];
    for (auto& v : acc) v[0] = v[1] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ6K& g = w[b];
        __m256i sumi[A][2], osum[A][2];
        for (int i = 0; i < A; ++i) sumi[i][0] = sumi[i][1] = osum[i][0] = osum[i][1] = _mm256_setzero_si256();
        for (int j = 0; j < 8; ++j) {
            const __m256i raw = load256(g.scales[j]);
            const __m256i sp[2] = {_mm256_cvtepi8_epi16(_mm256_castsi256_si128(raw)), _mm256_cvtepi8_epi16(_mm256_extracti128_si256(raw, 1))};
            for (int i = 0; i < A; ++i) {
                const __m256i sums = _mm256_set1_epi32(four(reinterpret_cast<const std::int8_t*>(a[i][b].bsums + 2 * j)));
                osum[i][0] = _mm256_add_epi32(osum[i][0], _mm256_madd_epi16(sp[0], sums));
                osum[i][1] = _mm256_add_epi32(osum[i][1], _mm256_madd_epi16(sp[1], sums));
            }
            for (int e = 0; e < 2; ++e) {
                const int grp = 2 * j + e;
                const __m256i H[2] = {load256(g.grp[grp].qh), load256(g.grp[grp].qh + 32)};
                __m256i t[A][2][2];
                for (int c = 0; c < 2; ++c) {
                    __m256i l[2], h[2];
                    for (int half = 0; half < 2; ++half) {
                        const __m256i wq = load256(g.grp[grp].qs[c] + 32 * half);
                        const __m256i hl = c == 0 ? _mm256_slli_epi16(H[half], 4) : H[half];
                        const __m256i hh = c == 0 ? _mm256_slli_epi16(H[half], 2) : _mm256_srli_epi16(H[half], 2);
                        l[half] = _mm256_or_si256(_mm256_and_si256(wq, m4), _mm256_and_si256(hl, m30));
                        h[half] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(wq, 4), m4), _mm256_and_si256(hh, m30));
                    }
                    for (int i = 0; i < A; ++i) {
                        const std::int8_t* q = a[i][b].qs + 16 * grp + 8 * c;
                        const __m256i xl = _mm256_set1_epi32(four(q)), xh = _mm256_set1_epi32(four(q + 4));
                        for (int half = 0; half < 2; ++half)
                            t[i][half][c] = _mm256_add_epi16(_mm256_maddubs_epi16(l[half], xl), _mm256_maddubs_epi16(h[half], xh));
                    }
                }
                for (int half = 0; half < 2; ++half) {
                    const __m256i sc = _mm256_shuffle_epi8(sp[half], e == 0 ? even : odd);
                    for (int i = 0; i < A; ++i)
                        sumi[i][half] = _mm256_add_epi32(
                            sumi[i][half], _mm256_add_epi32(_mm256_madd_epi16(t[i][half][0], sc), _mm256_madd_epi16(t[i][half][1], sc)));
                }
            }
        }
        for (int half = 0; half < 2; ++half) {
            const __m256 d = _mm256_cvtph_ps(load128(g.d + 8 * half));
            for (int i = 0; i < A; ++i) {
                const __m256i v = _mm256_sub_epi32(sumi[i][half], _mm256_slli_epi32(osum[i][half], 5));
                acc[i][half] = _mm256_fmadd_ps(_mm256_mul_ps(d, _mm256_set1_ps(a[i][b].d)), _mm256_cvtepi32_ps(v), acc[i][half]);
            }
        }
    }
    for (int i = 0; i < A; ++i) {
        _mm256_storeu_ps(out + i * ldo, acc[i][0]);
        _mm256_storeu_ps(out + i * ldo + 8, acc[i][1]);
    }
}

template <int A>
PV_AVX512 void q6k_avx512(const std::byte* wv, std::size_t blocks, const void* const* av, const GroupActivation* const*,
                          float* out, std::size_t ldo) {
    const auto* w = reinterpret_cast<const GroupBlockQ6K*>(wv);
    const BlockQ8K* a[A];
    for (int i = 0; i < A; ++i) a[i] = static_cast<const BlockQ8K*>(av[i]);
    const __m512i m4 = _mm512_set1_epi8(0xF), m30 = _mm512_set1_epi8(0x30);
    __m512 acc[A];
    for (auto& v : acc) v = _mm512_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const GroupBlockQ6K& g = w[b];
        __m512i sumi[A], osum[A];
        for (int i = 0; i < A; ++i) sumi[i] = osum[i] = _mm512_setzero_si512();
        for (int j = 0; j < 8; ++j) {
            // Lane r: the scales of groups 2j and 2j + 1 of row r, 16 bits each.
            const __m512i sp = _mm512_cvtepi8_epi16(load256(g.scales[j]));
            for (int i = 0; i < A; ++i)
                osum[i] = _mm512_dpwssd_epi32(osum[i], sp, _mm512_set1_epi32(four(reinterpret_cast<const std::int8_t*>(a[i][b].bsums + 2 * j))));
            for (int e = 0; e < 2; ++e) {
                const int grp = 2 * j + e;
                const __m512i H = _mm512_loadu_si512(g.grp[grp].qh);
                __m512i lo[A], hi[A];
                for (int i = 0; i < A; ++i) lo[i] = hi[i] = _mm512_setzero_si512();
                for (int c = 0; c < 2; ++c) {
                    const __m512i wq = _mm512_loadu_si512(g.grp[grp].qs[c]);
                    const __m512i hl = c == 0 ? _mm512_slli_epi16(H, 4) : H;
                    const __m512i hh = c == 0 ? _mm512_slli_epi16(H, 2) : _mm512_srli_epi16(H, 2);
                    const __m512i l = _mm512_ternarylogic_epi32(_mm512_and_si512(wq, m4), hl, m30, kOrAnd);
                    const __m512i h = _mm512_ternarylogic_epi32(_mm512_and_si512(_mm512_srli_epi16(wq, 4), m4), hh, m30, kOrAnd);
                    for (int i = 0; i < A; ++i) {
                        const std::int8_t* q = a[i][b].qs + 16 * grp + 8 * c;
                        lo[i] = _mm512_dpbusd_epi32(lo[i], l, _mm512_set1_epi32(four(q)));
                        hi[i] = _mm512_dpbusd_epi32(hi[i], h, _mm512_set1_epi32(four(q + 4)));
                    }
                }
                const __m512i sc = e == 0 ? _mm512_srai_epi32(_mm512_slli_epi32(sp, 16), 16) : _mm512_srai_epi32(sp, 16);
                for (int i = 0; i < A; ++i) sumi[i] = _mm512_add_epi32(sumi[i], _mm512_mullo_epi32(_mm512_add_epi32(lo[i], hi[i]), sc));
            }
        }
        const __m512 d = _mm512_cvtph_ps(load256(g.d));
        for (int i = 0; i < A; ++i) {
            const __m512i v = _mm512_sub_epi32(sumi[i], _mm512_slli_epi32(osum[i], 5));
            acc[i] = _mm512_fmadd_ps(_mm512_mul_ps(d, _mm512_set1_ps(a[i][b].d)), _mm512_cvtepi32_ps(v), acc[i]);
        }
    }
    for (int i = 0; i < A; ++i) _mm512_storeu_ps(out + i * ldo, acc[i]);
}

template <template <int> class K>
GroupKernel pick(int rows) {
    switch (std::clamp(rows, 1, kGroupTileRows)) {
        case 1: return K<1>::f;
        case 2: return K<2>::f;
        case 3: return K<3>::f;
        default: return K<4>::f;
    }
}
template <int A> struct Q4_0Avx2 { static constexpr GroupKernel f = q4_0_avx2<A>; };
template <int A> struct Q4_0Avx512 { static constexpr GroupKernel f = q4_0_avx512<A>; };
template <int A> struct Q8_0Avx2 { static constexpr GroupKernel f = q8_0_avx2<A>; };
template <int A> struct Q8_0Avx512 { static constexpr GroupKernel f = q8_0_avx512<A>; };
template <int A> struct Q4KAvx2 { static constexpr GroupKernel f = k4_avx2<A, false>; };
template <int A> struct Q4KAvx512 { static constexpr GroupKernel f = k4_avx512<A, false>; };
template <int A> struct Q5KAvx2 { static constexpr GroupKernel f = k4_avx2<A, true>; };
template <int A> struct Q5KAvx512 { static constexpr GroupKernel f = k4_avx512<A, true>; };
template <int A> struct Q6KAvx2 { static constexpr GroupKernel f = q6k_avx2<A>; };
template <int A> struct Q6KAvx512 { static constexpr GroupKernel f = q6k_avx512<A>; };

}  // namespace

GroupKernel group_kernel_avx2(GgmlDType t, int activation_rows) {
    switch (t) {
        case GgmlDType::Q4_0: return pick<Q4_0Avx2>(activation_rows);
        case GgmlDType::Q8_0: return pick<Q8_0Avx2>(activation_rows);
        case GgmlDType::Q4K: return pick<Q4KAvx2>(activation_rows);
        case GgmlDType::Q5K: return pick<Q5KAvx2>(activation_rows);
        case GgmlDType::Q6K: return pick<Q6KAvx2>(activation_rows);
        default: return nullptr;
    }
}

GroupKernel group_kernel_avx512(GgmlDType t, int activation_rows) {
    switch (t) {
        case GgmlDType::Q4_0: return pick<Q4_0Avx512>(activation_rows);
        case GgmlDType::Q8_0: return pick<Q8_0Avx512>(activation_rows);
        case GgmlDType::Q4K: return pick<Q4KAvx512>(activation_rows);
        case GgmlDType::Q5K: return pick<Q5KAvx512>(activation_rows);
        case GgmlDType::Q6K: return pick<Q6KAvx512>(activation_rows);
        default: return nullptr;
    }
}

GroupKernel group_kernel_for(GgmlDType t, int activation_rows) {
    switch (simd_level()) {
        case SimdLevel::Avx512: return group_kernel_avx512(t, activation_rows);
        case SimdLevel::Avx2: return group_kernel_avx2(t, activation_rows);
        default: return nullptr;
    }
}

void advise_large_pages([[maybe_unused]] std::byte* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto b = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (b + kHuge - 1) & ~(kHuge - 1), hi = (b + bytes) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

namespace {

// Read-only file pages: dropping them loses nothing, and only what does not
// multiply (a row looked up, a copy made) reads them again.
void release_stored_pages([[maybe_unused]] const QTensor& w) {
#if defined(__linux__)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto b = reinterpret_cast<std::uintptr_t>(w.bytes().data());
    const std::uintptr_t lo = (b + page - 1) / page * page, hi = (b + w.bytes().size()) / page * page;
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
#endif
}

}  // namespace

void mark_file_window(const QTensor& w) {
    if (ProductLayouts* layouts = ProductLayouts::of(w)) layouts->file_window.store(true, std::memory_order_relaxed);
}

const GroupedRows* grouped_rows(const QTensor& w, runtime::ParallelPool& pool) {
    if (!has_grouped_layout(w.dtype()) || (w.rank() != 2 && w.rank() != 3) || simd_level() < SimdLevel::Avx2) return nullptr;
    ProductLayouts* layouts = ProductLayouts::of(w);
    if (!layouts) return nullptr;
    std::call_once(layouts->grouped_once, [&] {
        GroupedRows grouped;
        grouped.type = w.dtype();
        grouped.matrices = w.rank() == 3 ? w.dims()[0] : 1;
        grouped.rows = w.dims()[w.rank() - 2];
        grouped.groups = (grouped.rows + kGroupRows - 1) / kGroupRows;
        grouped.blocks = w.dims().back() / ggml_block_size(w.dtype());
        grouped.block_bytes = grouped_block_bytes(w.dtype());
        const std::size_t matrix_bytes = grouped.groups * grouped.blocks * grouped.block_bytes;
        grouped.storage = Storage::allocate(DType::U8, std::max<std::size_t>(1, grouped.matrices * matrix_bytes));
        grouped.data = grouped.storage->data();
        std::byte* out = grouped.storage->mutable_data();
        advise_large_pages(out, grouped.matrices * matrix_bytes);
        const std::byte* src = w.bytes().data();
        const std::size_t rows = grouped.rows, groups = grouped.groups, row_bytes = w.row_bytes(), blocks = grouped.blocks;
        pool.for_ranges(grouped.matrices * groups, 1, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t e = i / groups, g = i % groups;
                group_rows(grouped.type, src + e * rows * row_bytes, rows, row_bytes, blocks, g, g + 1, out + e * matrix_bytes);
            }
        });
        layouts->grouped = std::move(grouped);
        if (layouts->file_window.load(std::memory_order_relaxed) && !w.storage()->writable()) release_stored_pages(w);
    });
    // Copies made by reshape share the layout: it serves only the shape it
    // was made for.
    const GroupedRows& g = layouts->grouped;
    const bool fits = g.storage && g.matrices == (w.rank() == 3 ? w.dims()[0] : 1) && g.rows == w.dims()[w.rank() - 2];
    return fits ? &g : nullptr;
}

}  // namespace tensor::qdetail
