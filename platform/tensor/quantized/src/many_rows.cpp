// Products of many activation rows (prompts, batches) with quantised weight
// rows. A task's weight rows are unpacked once into 8-bit levels with their
// scales ready for the integer dot products; then each unpacked row meets
// the activation rows four at a time, so that one load of the weight's
// levels serves four rows of activations held in registers.
//
// K types (Q4K, Q5K, Q6K) unpack to unsigned levels (0..63) with a scale
// and an offset multiplier per 16 values:
//   x·a = a.d * (d * sum(scale * levels·a) - dm * sum(offset * group sum of a))
// (Q4K/Q5K: dm = dmin and the offset is the group's min; Q6K: dm = d and the
// offset is 32 * scale, its levels being stored +32). Q4_0 and Q8_0 unpack to
// signed levels and their magnitudes, multiplied by the sign trick (AVX2), or
// to levels offset to unsigned (AVX-512, below).

#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/quantized/src/row_groups.hpp"

#include <algorithm>
#include <vector>

namespace tensor::qdetail {
namespace {

constexpr int kRowsAtOnce = 4;

// ---- unpacked weight rows -------------------------------------------------------

// Levels, scales (groups 0, 2, .., 14, then 1, 3, .., 15, so that one
// in-lane shuffle gives the two scales of 32 values) and offsets of one row's
// block.
using KLevels = KRow;

// Levels of value e of a Q4K or Q5K block.
template <bool kFive, typename Block>
void unpack_k4(const Block& w, KLevels& out) {
    for (int e = 0; e < kQKK; ++e) {
        const int c = e / 64, l = e % 32;
        const bool high = (e % 64) >= 32;
        int v = high ? (w.qs[32 * c + l] >> 4) : (w.qs[32 * c + l] & 0xF);
        if constexpr (kFive) v |= ((w.qh[l] >> (2 * c + (high ? 1 : 0))) & 1) << 4;
        out.q[e] = static_cast<std::uint8_t>(v);
    }
    for (int g = 0; g < 8; ++g) {
        std::uint8_t sc, m;
        scale_min_k4(g, w.scales, &sc, &m);
        for (int h = 0; h < 2; ++h) {
            const int group = 2 * g + h;
            out.scale[group % 2 == 0 ? group / 2 : 8 + group / 2] = sc;
            out.offset[group] = m;
        }
    }
    out.d = fp16(w.d);
    out.dm = fp16(w.dmin);
}

void unpack_q6k(const BlockQ6K& w, KLevels& out) {
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ql = w.ql + 64 * h;
        const std::uint8_t* qh = w.qh + 32 * h;
        std::uint8_t* y = out.q + 128 * h;
        for (int l = 0; l < 32; ++l) {
            y[l] = static_cast<std::uint8_t>((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4));
            y[l + 32] = static_cast<std::uint8_t>((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4));
            y[l + 64] = static_cast<std::uint8_t>((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4));
            y[l + 96] = static_cast<std::uint8_t>((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4));
        }
    }
    for (int g = 0; g < 16; ++g) {
        out.scale[g % 2 == 0 ? g / 2 : 8 + g / 2] = w.scales[g];
        out.offset[g] = static_cast<std::int16_t>(32 * w.scales[g]);
    }
    out.d = fp16(w.d);
    out.dm = out.d;
}

// ---- AVX2 -------------------------------------------------------------------------

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// Shuffle control that spreads word j of each 128-bit half over the half.
inline __m256i word_splat(int j) { return _mm256_set1_epi16(static_cast<short>(((2 * j + 1) << 8) | (2 * j))); }

template <int A>
void k_rows_avx2(const KLevels* w, std::size_t blocks, const BlockQ8K* const* a, float* out) {
    __m256 acc[A];
    for (auto& v : acc) v = _mm256_setzero_ps();
    for (std::size_t b = 0; b < blocks; ++b) {
        const KLevels& wb = w[b];
        const __m256i scales = load32(wb.scale);
        __m256i sum[A];
        for (auto& v : sum) v = _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            const __m256i q = load32(wb.q + 32 * c);
            const __m256i sc = _mm256_shuffle_epi8(scales, word_splat(c));
            for (int i = 0; i < A; ++i)
                sum[i] = _mm256_add_epi32(sum[i], _mm256_madd_epi16(_mm256_maddubs_epi16(q, load32(a[i][b].qs + 32 * c)), sc));
        }
        const __m256i offsets = load32(wb.offset);
        for (int i = 0; i < A; ++i) {
            const float ad = a[i][b].d;
            const __m256i mins = _mm256_madd_epi16(offsets, load32(a[i][b].bsums));
            acc[i] = _mm256_fmadd_ps(_mm256_set1_ps(ad * wb.d), _mm256_cvtepi32_ps(sum[i]), acc[i]);
            acc[i] = _mm256_fnmadd_ps(_mm256_set1_ps(ad * wb.dm), _mm256_cvtepi32_ps(mins), acc[i]);
        }
    }
    for (int i = 0; i < A; ++i) out[i] = detail::simd::hsum8(acc[i]);
}

// ---- AVX-512 ------------------------------------------------------------------------

// Word indices that give each 128-bit lane of 64 values (chunk c) its
// group's scale.
struct ScaleIndex {
    alignas(64) std::int16_t idx[4][32];
};
constexpr ScaleIndex make_scale_index() {
    ScaleIndex s{};
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 4; ++l) {
            const int g = 4 * c + l;
            for (int j = 0; j < 8; ++j) s.idx[c][8 * l + j] = static_cast<std::int16_t>(g % 2 == 0 ? g / 2 : 8 + g / 2);
        }
    return s;
}
constexpr ScaleIndex kScaleIndex = make_scale_index();

template <int A>
PV_AVX512 void k_rows_avx512(const KLevels* w, std::size_t blocks, const BlockQ8K* const* a, float* out) {
    const __m512i index[4] = {_mm512_load_si512(kScaleIndex.idx[0]), _mm512_load_si512(kScaleIndex.idx[1]),
                              _mm512_load_si512(kScaleIndex.idx[2]), _mm512_load_si512(kScaleIndex.idx[3])};
    __m512 acc[A];
    __m256 acc_offset[A];
    for (int i = 0; i < A; ++i) {
        acc[i] = _mm512_setzero_ps();
        acc_offset[i] = _mm256_setzero_ps();
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        const KLevels& wb = w[b];
        const __m512i scales = _mm512_castsi256_si512(load32(wb.scale));
        __m512i sum[A];
        for (auto& v : sum) v = _mm512_setzero_si512();
        for (int c = 0; c < 4; ++c) {
            const __m512i q = _mm512_loadu_si512(wb.q + 64 * c);
            const __m512i sc = _mm512_permutexvar_epi16(index[c], scales);
            for (int i = 0; i < A; ++i)
                sum[i] = _mm512_dpwssd_epi32(sum[i], _mm512_maddubs_epi16(q, _mm512_loadu_si512(a[i][b].qs + 64 * c)), sc);
        }
        const __m256i offsets = load32(wb.offset);
        for (int i = 0; i < A; ++i) {
            const float ad = a[i][b].d;
            const __m256i mins = _mm256_madd_epi16(offsets, load32(a[i][b].bsums));
            acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(ad * wb.d), _mm512_cvtepi32_ps(sum[i]), acc[i]);
            acc_offset[i] = _mm256_fnmadd_ps(_mm256_set1_ps(ad * wb.dm), _mm256_cvtepi32_ps(mins), acc_offset[i]);
        }
    }
    for (int i = 0; i < A; ++i) out[i] = _mm512_reduce_add_ps(acc[i]) + detail::simd::hsum8(acc_offset[i]);
}

// ---- Q4_0 and Q8_0: blocks of weight rows by activation rows ---------------------------
//
// Weight levels are kept unsigned, u = q + o (o = 128 for Q8_0, 8 for Q4_0),
// so that one unsigned-by-signed byte dot product serves each pair of rows:
// w·a = u·a - o·sum(a), the second term summed per block from the
// activations' block sums. R weight rows meet A activation rows in
// registers. AVX2's 16-bit pair sums would overflow on Q8_0's u: there
// Q8_0 keeps its signed levels and magnitudes (the sign trick).

constexpr std::size_t kStep = 64;

struct Unsigned32 {
    std::vector<std::uint8_t> u;  // rows x padded, laid out as the activations
    std::vector<std::int8_t> q;   // rows x padded: the signed levels, for the sign trick
    std::vector<float> d;         // rows x padded / 32
};

// Two blocks of 32 bytes (64 at p) interleaved four bytes at a time in place.
template <typename T>
void interleave_pair(T* p) {
    T tmp[2 * kQK];
    for (int g = 0; g < 8; ++g)
        for (int j = 0; j < 4; ++j) {
            tmp[8 * g + j] = p[4 * g + j];
            tmp[8 * g + 4 + j] = p[kQK + 4 * g + j];
        }
    std::memcpy(p, tmp, sizeof(tmp));
}

int level_offset(GgmlDType t) { return t == GgmlDType::Q8_0 ? 128 : 8; }

// Row `row` of the weight as the kernels below read it: from its stored
// blocks, or (Q4_0) from its group of 16 interleaved rows where there is one.
void unpack_unsigned(GgmlDType t, bool sign_trick, bool interleaved, const std::byte* w, std::size_t w_row_bytes,
                     std::size_t row, const GroupedRows* grouped, std::size_t k, std::size_t padded, std::uint8_t* u,
                     std::int8_t* q, float* d) {
    const std::size_t blocks = k / kQK;
    if (grouped && t == GgmlDType::Q4_0) {
        ungroup_q4_0(grouped->group(row / kGroupRows), blocks, static_cast<int>(row % kGroupRows), u, d);
    } else if (grouped) {
        // Q8_0: signed levels first (in q where the sign trick keeps them).
        std::int8_t* s = sign_trick ? q : reinterpret_cast<std::int8_t*>(u);
        ungroup_q8_0(grouped->group(row / kGroupRows), blocks, static_cast<int>(row % kGroupRows), s, d);
        for (std::size_t j = 0; j < blocks * kQK; ++j)
            u[j] = sign_trick ? static_cast<std::uint8_t>(s[j] < 0 ? -s[j] : s[j]) : static_cast<std::uint8_t>(s[j] ^ 0x80);
    } else {
        const std::byte* src = w + row * w_row_bytes;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint8_t* y = u + b * kQK;
            if (t == GgmlDType::Q4_0) {
                const auto& blk = reinterpret_cast<const BlockQ4_0*>(src)[b];
                for (int j = 0; j < 16; ++j) {
                    y[j] = blk.qs[j] & 0xF;
                    y[j + 16] = blk.qs[j] >> 4;
                }
                d[b] = fp16(blk.d);
            } else {
                const auto& blk = reinterpret_cast<const BlockQ8_0*>(src)[b];
                if (sign_trick) {
                    // -128 becomes 128 as an unsigned magnitude.
                    std::memcpy(q + b * kQK, blk.qs, kQK);
                    for (int j = 0; j < kQK; ++j) y[j] = static_cast<std::uint8_t>(blk.qs[j] < 0 ? -blk.qs[j] : blk.qs[j]);
                } else {
                    for (int j = 0; j < kQK; ++j) y[j] = static_cast<std::uint8_t>(blk.qs[j] ^ 0x80);
                }
                d[b] = fp16(blk.d);
            }
        }
    }
    std::fill(u + blocks * kQK, u + padded, std::uint8_t{0});
    if (sign_trick) std::fill(q + blocks * kQK, q + padded, std::int8_t{0});
    std::fill(d + blocks, d + padded / kQK, 0.0f);
    if (interleaved)
        for (std::size_t v = 0; v < padded; v += kStep) interleave_pair(u + v);
}

// The scales of blocks b and b + 1 alternating over 16 lanes.
PV_AVX512 inline __m512 pair_scales(const float* d) {
    double two;
    std::memcpy(&two, d, sizeof(two));
    return _mm512_castpd_ps(_mm512_set1_pd(two));
}

template <int R, int A>
PV_AVX512 void offset_block(const Unsigned32& w, std::size_t w0, const ManyRowsActivations& a, std::size_t i0, int offset,
                            float* out, std::size_t ldo) {
    const std::size_t padded = a.padded, bs = padded / kQK;
    const std::uint8_t* wu = w.u.data() + w0 * padded;
    const float* wd = w.d.data() + w0 * bs;
    const std::int8_t* aq = a.q.data() + i0 * padded;
    const float* ad = a.d.data() + i0 * bs;
    __m512 acc[R][A];
    for (auto& row : acc)
        for (auto& v : row) v = _mm512_setzero_ps();
    for (std::size_t v = 0; v < padded; v += kStep) {
        __m512i wq[R];
        __m512 ws[R];
        for (int r = 0; r < R; ++r) {
            wq[r] = _mm512_loadu_si512(wu + r * padded + v);
            ws[r] = pair_scales(wd + r * bs + v / kQK);
        }
        for (int i = 0; i < A; ++i) {
            const __m512i av = _mm512_loadu_si512(aq + i * padded + v);
            const __m512 as = pair_scales(ad + i * bs + v / kQK);
            for (int r = 0; r < R; ++r) {
                const __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), wq[r], av);
                acc[r][i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(ws[r], as), acc[r][i]);
            }
        }
    }
    // The offsets: o * sum over blocks of the weight's scale times the
    // activations' scaled block sum.
    const float* as = a.sums.data() + i0 * bs;
    for (int r = 0; r < R; ++r)
        for (int i = 0; i < A; ++i) {
            __m512 c = _mm512_setzero_ps();
            for (std::size_t b = 0; b < bs; b += 16) {
                const __mmask16 mask = bs - b >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (bs - b)) - 1);
                c = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, wd + r * bs + b), _mm512_maskz_loadu_ps(mask, as + i * bs + b), c);
            }
            out[(i0 + i) * ldo + w0 + r] = _mm512_reduce_add_ps(acc[r][i]) - static_cast<float>(offset) * _mm512_reduce_add_ps(c);
        }
}

template <int R, int A, bool kSignTrick>
void offset_block_avx2(const Unsigned32& w, std::size_t w0, const ManyRowsActivations& a, std::size_t i0, int offset,
                       float* out, std::size_t ldo) {
    const std::size_t padded = a.padded, bs = padded / kQK;
    const std::uint8_t* wu = w.u.data() + w0 * padded;
    const std::int8_t* wq = w.q.data() + (kSignTrick ? w0 * padded : 0);
    const float* wd = w.d.data() + w0 * bs;
    const std::int8_t* aq = a.q.data() + i0 * padded;
    const float* ad = a.d.data() + i0 * bs;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[R][A];
    for (auto& row : acc)
        for (auto& v : row) v = _mm256_setzero_ps();
    for (std::size_t v = 0; v < padded; v += kQK) {
        __m256i u[R], q[R];
        __m256 ws[R];
        for (int r = 0; r < R; ++r) {
            u[r] = load32(wu + r * padded + v);
            if constexpr (kSignTrick) q[r] = load32(wq + r * padded + v);
            ws[r] = _mm256_broadcast_ss(wd + r * bs + v / kQK);
        }
        for (int i = 0; i < A; ++i) {
            const __m256i av = load32(aq + i * padded + v);
            const __m256 as = _mm256_broadcast_ss(ad + i * bs + v / kQK);
            for (int r = 0; r < R; ++r) {
                const __m256i p = _mm256_maddubs_epi16(u[r], kSignTrick ? _mm256_sign_epi8(av, q[r]) : av);
                acc[r][i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(p, ones)), _mm256_mul_ps(ws[r], as), acc[r][i]);
            }
        }
    }
    const float* sums = a.sums.data() + i0 * bs;
    for (int r = 0; r < R; ++r)
        for (int i = 0; i < A; ++i) {
            float c = 0;
            if constexpr (!kSignTrick) {
                __m256 cv = _mm256_setzero_ps();
                std::size_t b = 0;
                for (; b + 8 <= bs; b += 8)
                    cv = _mm256_fmadd_ps(_mm256_loadu_ps(wd + r * bs + b), _mm256_loadu_ps(sums + i * bs + b), cv);
                c = detail::simd::hsum8(cv);
                for (; b < bs; ++b) c += wd[r * bs + b] * sums[i * bs + b];
            }
            out[(i0 + i) * ldo + w0 + r] = detail::simd::hsum8(acc[r][i]) - static_cast<float>(offset) * c;
        }
}

using OffsetKernel = void (*)(const Unsigned32&, std::size_t, const ManyRowsActivations&, std::size_t, int, float*, std::size_t);

template <int R>
OffsetKernel offset_kernel_for(int a) {
    switch (a) {
        case 1: return offset_block<R, 1>;
        case 2: return offset_block<R, 2>;
        case 3: return offset_block<R, 3>;
        default: return offset_block<R, 4>;
    }
}
template <bool kSignTrick>
OffsetKernel offset_kernel_avx2(int r, int a) {
    static constexpr OffsetKernel k[2][3] = {
        {offset_block_avx2<1, 1, kSignTrick>, offset_block_avx2<1, 2, kSignTrick>, offset_block_avx2<1, 3, kSignTrick>},
        {offset_block_avx2<2, 1, kSignTrick>, offset_block_avx2<2, 2, kSignTrick>, offset_block_avx2<2, 3, kSignTrick>}};
    return k[r - 1][a - 1];
}
// The kernel for r weight rows by a activation rows (at most the level's
// block of 4 x 4, or 2 x 3 at AVX2).
OffsetKernel offset_kernel(SimdLevel level, GgmlDType t, int r, int a) {
    if (level == SimdLevel::Avx2) return t == GgmlDType::Q8_0 ? offset_kernel_avx2<true>(r, a) : offset_kernel_avx2<false>(r, a);
    switch (r) {
        case 1: return offset_kernel_for<1>(a);
        case 2: return offset_kernel_for<2>(a);
        case 3: return offset_kernel_for<3>(a);
        default: return offset_kernel_for<4>(a);
    }
}

void product_offset(GgmlDType t, SimdLevel level, std::size_t k, const std::byte* w, std::size_t w_row_bytes,
                    std::size_t r0, std::size_t r1, const ManyRowsActivations& a, std::size_t m, float* out,
                    std::size_t ldo, const GroupedRows* grouped) {
    const bool wide = level == SimdLevel::Avx512, sign_trick = !wide && t == GgmlDType::Q8_0;
    const std::size_t kR = wide ? 4 : 2, kA = wide ? 4 : 3;
    const std::size_t padded = a.padded, rows = r1 - r0;
    thread_local Unsigned32 scratch;
    scratch.u.resize(rows * padded);
    scratch.q.resize(sign_trick ? rows * padded : 0);
    scratch.d.resize(rows * padded / kQK);
    for (std::size_t r = 0; r < rows; ++r)
        unpack_unsigned(t, sign_trick, a.interleaved, w, w_row_bytes, r0 + r, grouped, k, padded, scratch.u.data() + r * padded,
                        sign_trick ? scratch.q.data() + r * padded : nullptr, scratch.d.data() + r * padded / kQK);
    const int offset = sign_trick ? 0 : level_offset(t);
    for (std::size_t i = 0; i < m; i += kA) {
        const int na = static_cast<int>(std::min(kA, m - i));
        for (std::size_t r = 0; r < rows; r += kR) {
            const int nr = static_cast<int>(std::min(kR, rows - r));
            // The scratch rows are indexed from 0: shift the output to r0.
            offset_kernel(level, t, nr, na)(scratch, r, a, i, offset, out + r0, ldo);
        }
    }
}

// ---- driving ---------------------------------------------------------------------------

// Calls kernel.template operator()<A>(first activation row, A) over the m
// activation rows, four at a time and then the rest.
template <typename F>
void in_fours(std::size_t m, F&& kernel) {
    std::size_t i = 0;
    for (; i + kRowsAtOnce <= m; i += kRowsAtOnce) kernel.template operator()<kRowsAtOnce>(i);
    switch (m - i) {
        case 3: kernel.template operator()<3>(i); break;
        case 2: kernel.template operator()<2>(i); break;
        case 1: kernel.template operator()<1>(i); break;
        default: break;
    }
}

void k_product(GgmlDType t, bool wide, std::size_t k, const std::byte* w, std::size_t w_row_bytes, std::size_t r0,
               std::size_t r1, const std::byte* a, std::size_t a_row_bytes, std::size_t m, float* out, std::size_t ldo,
               const GroupedRows* grouped) {
    const std::size_t blocks = k / kQKK;
    thread_local std::vector<KLevels> scratch;
    if (scratch.size() < (r1 - r0) * blocks) scratch.resize((r1 - r0) * blocks);
    for (std::size_t r = r0; r < r1; ++r) {
        const std::byte* row = w + r * w_row_bytes;
        KLevels* dst = scratch.data() + (r - r0) * blocks;
        if (grouped) {
            const std::byte* g = grouped->group(r / kGroupRows);
            for (std::size_t b = 0; b < blocks; ++b) ungroup_k(t, g + b * grouped->block_bytes, static_cast<int>(r % kGroupRows), dst[b]);
            continue;
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            if (t == GgmlDType::Q4K) unpack_k4<false>(reinterpret_cast<const BlockQ4K*>(row)[b], dst[b]);
            else if (t == GgmlDType::Q5K) unpack_k4<true>(reinterpret_cast<const BlockQ5K*>(row)[b], dst[b]);
            else unpack_q6k(reinterpret_cast<const BlockQ6K*>(row)[b], dst[b]);
        }
    }
    in_fours(m, [&]<int A>(std::size_t i0) {
        const BlockQ8K* rows[A];
        for (int i = 0; i < A; ++i) rows[i] = reinterpret_cast<const BlockQ8K*>(a + (i0 + i) * a_row_bytes);
        float res[A];
        for (std::size_t r = r0; r < r1; ++r) {
            const KLevels* levels = scratch.data() + (r - r0) * blocks;
            if (wide) k_rows_avx512<A>(levels, blocks, rows, res);
            else k_rows_avx2<A>(levels, blocks, rows, res);
            for (int i = 0; i < A; ++i) out[(i0 + i) * ldo + r] = res[i];
        }
    });
}

}  // namespace

bool has_many_rows_kernel(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_0:
        case GgmlDType::Q8_0:
        case GgmlDType::Q4K:
        case GgmlDType::Q5K:
        case GgmlDType::Q6K: return true;
        default: return false;
    }
}

void size_many_rows(GgmlDType t, SimdLevel level, std::size_t k, std::size_t m, ManyRowsActivations& into) {
    into.padded = 0;
    if (level < SimdLevel::Avx2 || (t != GgmlDType::Q8_0 && t != GgmlDType::Q4_0)) return;
    into.padded = (k + kStep - 1) / kStep * kStep;
    into.interleaved = level == SimdLevel::Avx512;
    into.q.resize(m * into.padded);
    into.d.resize(m * into.padded / kQK);
    into.sums.resize(m * into.padded / kQK);
}

void lay_out_many_rows(const std::byte* a, std::size_t a_row_bytes, std::size_t k, std::size_t i0, std::size_t i1,
                       ManyRowsActivations& into) {
    const std::size_t padded = into.padded, bs = padded / kQK;
    for (std::size_t i = i0; i < i1; ++i) {
        const auto* blocks = reinterpret_cast<const BlockQ8_0*>(a + i * a_row_bytes);
        std::int8_t* q = into.q.data() + i * padded;
        float* d = into.d.data() + i * bs;
        float* sums = into.sums.data() + i * bs;
        for (std::size_t b = 0; b < bs; ++b) {
            d[b] = 0;
            int sum = 0;
            if (b < k / kQK) {
                std::memcpy(q + b * kQK, blocks[b].qs, kQK);
                d[b] = fp16(blocks[b].d);
                for (int j = 0; j < kQK; ++j) sum += blocks[b].qs[j];
            } else {
                std::fill(q + b * kQK, q + (b + 1) * kQK, std::int8_t{0});
            }
            sums[b] = d[b] * static_cast<float>(sum);
        }
        if (into.interleaved)
            for (std::size_t v = 0; v < padded; v += kStep) interleave_pair(q + v);
    }
}

void many_rows_product(GgmlDType t, SimdLevel level, std::size_t k, const std::byte* w, std::size_t w_row_bytes,
                       std::size_t r0, std::size_t r1, const std::byte* a, std::size_t a_row_bytes, std::size_t m,
                       const ManyRowsActivations& laid_out, float* out, std::size_t ldo, const GroupedRows* grouped) {
    if (laid_out.padded) return product_offset(t, level, k, w, w_row_bytes, r0, r1, laid_out, m, out, ldo, grouped);
    k_product(t, level == SimdLevel::Avx512, k, w, w_row_bytes, r0, r1, a, a_row_bytes, m, out, ldo, grouped);
}

}  // namespace tensor::qdetail
