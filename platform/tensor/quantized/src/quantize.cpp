// Quantisation of float rows into GGML blocks and back.
//
// Without an importance vector the plain types use the classic closed forms
// (the block's extreme value fixes the scale); the K types search each
// group's scale (and min) for the smallest weighted squared error, weighting
// values by their magnitude. An importance vector multiplies those weights.

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/dtype.hpp"

#include <algorithm>
#include <cmath>

namespace tensor::qdetail {
namespace {

constexpr float kEps = 1e-15f;

float weight_of(const float* imp, const float* x, int i, float sigma2) {
    return imp[i] * std::sqrt(sigma2 + x[i] * x[i]);
}

float sum_squares(const float* x, int n) {
    float s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}

// Symmetric levels in [-nmax, nmax - 1]: the scale that minimises the
// weighted error over a few candidates around the extreme value's. L gets
// the levels offset by nmax. w null: weights x^2.
float make_qx_quants(int n, int nmax, const float* x, std::uint8_t* L, const float* w) {
    float max = 0, amax = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = std::fabs(x[i]);
        if (ax > amax) {
            amax = ax;
            max = x[i];
        }
    }
    if (amax < kEps) {
        std::fill(L, L + n, static_cast<std::uint8_t>(nmax));
        return 0.f;
    }
    // The extreme value's own scale (step 0) first, then its neighbours; a
    // neighbour replaces the best only when strictly better.
    float best_scale = 0, best = -1;
    std::uint8_t trial[kQKK];
    for (int k = 0; k <= 18; ++k) {
        const int is = k == 0 ? 0 : k <= 9 ? k - 10 : k - 9;
        const float iscale = -(static_cast<float>(nmax) + 0.1f * is) / max;
        float sumlx = 0, suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int l = std::clamp(nearest_int(iscale * x[i]), -nmax, nmax - 1);
            const float ww = w ? w[i] : x[i] * x[i];
            sumlx += ww * x[i] * l;
            suml2 += ww * l * l;
            trial[i] = static_cast<std::uint8_t>(l + nmax);
        }
        if (suml2 > 0 && (best < 0 || sumlx * sumlx > best * suml2)) {
            best_scale = sumlx / suml2;
            best = best_scale * sumlx;
            std::copy(trial, trial + n, L);
        }
    }
    if (best < 0) {  // every weight zero: fall back to the extreme value's scale
        const float iscale = -static_cast<float>(nmax) / max;
        for (int i = 0; i < n; ++i) L[i] = static_cast<std::uint8_t>(std::clamp(nearest_int(iscale * x[i]), -nmax, nmax - 1) + nmax);
        return 1 / iscale;
    }
    return best_scale;
}

// Asymmetric levels in [0, nmax] with x ~ scale * l - min (min >= 0 returned
// in *the_min): a search over scales between the value range's and a few
// neighbours, each refined by weighted least squares.
float make_qkx_quants(int n, int nmax, const float* x, const float* w, std::uint8_t* L, float* the_min, float rmin,
                      float rdelta, int nstep) {
    float min = x[0], max = x[0], sum_w = w[0], sum_x = w[0] * x[0];
    for (int i = 1; i < n; ++i) {
        min = std::min(min, x[i]);
        max = std::max(max, x[i]);
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    if (min > 0) min = 0;
    if (max <= min) {
        std::fill(L, L + n, std::uint8_t{0});
        *the_min = -min;
        return 0.f;
    }
    float iscale = nmax / (max - min);
    float scale = 1 / iscale;
    float best_error = 0;
    for (int i = 0; i < n; ++i) {
        const int l = std::clamp(nearest_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = static_cast<std::uint8_t>(l);
        const float diff = scale * l + min - x[i];
        best_error += w[i] * diff * diff;
    }
    std::uint8_t trial[kQKK];
    for (int is = 0; is <= nstep; ++is) {
        iscale = (rmin + rdelta * is + nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = std::clamp(nearest_int(iscale * (x[i] - min)), 0, nmax);
            trial[i] = static_cast<std::uint8_t>(l);
            sum_l += w[i] * l;
            sum_l2 += w[i] * l * l;
            sum_xl += w[i] * l * x[i];
        }
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D <= 0) continue;
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        if (this_min > 0) {
            this_min = 0;
            this_scale = sum_xl / sum_l2;
        }
        float error = 0;
        for (int i = 0; i < n; ++i) {
            const float diff = this_scale * trial[i] + this_min - x[i];
            error += w[i] * diff * diff;
        }
        if (error < best_error) {
            std::copy(trial, trial + n, L);
            best_error = error;
            scale = this_scale;
            min = this_min;
        }
    }
    *the_min = -min;
    return scale;
}

// ---- 32-value types ---------------------------------------------------------

// Symmetric plain types: q = round(x / d) + offset with d = max / -offset
// (the extreme value lands on the lowest level), or the weighted search.
template <typename Block, int kOffset>
void quantize_symmetric(const float* x, Block& b, const float* imp, std::uint8_t* levels) {
    if (imp) {
        const float sigma2 = sum_squares(x, kQK) / kQK;
        float w[kQK];
        for (int i = 0; i < kQK; ++i) w[i] = weight_of(imp, x, i, sigma2);
        const float d = make_qx_quants(kQK, kOffset, x, levels, w);
        b.d = to_fp16(d);
        return;
    }
    float amax = 0, max = 0;
    for (int i = 0; i < kQK; ++i) {
        if (std::fabs(x[i]) > amax) {
            amax = std::fabs(x[i]);
            max = x[i];
        }
    }
    const float d = max / -kOffset;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    b.d = to_fp16(d);
    for (int i = 0; i < kQK; ++i) {
        const int q = static_cast<int>(x[i] * id + kOffset + 0.5f);
        levels[i] = static_cast<std::uint8_t>(std::clamp(q, 0, 2 * kOffset - 1));
    }
}

template <typename Block, int kMax>
void quantize_affine(const float* x, Block& b, const float* imp, std::uint8_t* levels) {
    if (imp) {
        const float sigma2 = sum_squares(x, kQK) / kQK;
        float w[kQK];
        for (int i = 0; i < kQK; ++i) w[i] = weight_of(imp, x, i, sigma2);
        float min = 0;
        const float d = make_qkx_quants(kQK, kMax, x, w, levels, &min, -0.9f, 0.05f, 36);
        b.d = to_fp16(d);
        b.m = to_fp16(-min);
        return;
    }
    float min = x[0], max = x[0];
    for (int i = 1; i < kQK; ++i) {
        min = std::min(min, x[i]);
        max = std::max(max, x[i]);
    }
    const float d = (max - min) / kMax;
    const float id = d != 0 ? 1.0f / d : 0.0f;
    b.d = to_fp16(d);
    b.m = to_fp16(min);
    for (int i = 0; i < kQK; ++i) {
        const int q = static_cast<int>((x[i] - min) * id + 0.5f);
        levels[i] = static_cast<std::uint8_t>(std::clamp(q, 0, kMax));
    }
}

void pack_nibbles(const std::uint8_t* levels, std::uint8_t* qs) {
    for (int j = 0; j < kQK / 2; ++j) qs[j] = static_cast<std::uint8_t>((levels[j] & 0xF) | ((levels[j + 16] & 0xF) << 4));
}

void pack_fifth_bits(const std::uint8_t* levels, std::uint8_t* qh) {
    std::uint32_t bits = 0;
    for (int j = 0; j < kQK; ++j) bits |= static_cast<std::uint32_t>((levels[j] >> 4) & 1) << j;
    std::memcpy(qh, &bits, 4);
}

void quantize_q4_0(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ4_0*>(dst);
    std::uint8_t levels[kQK];
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        quantize_symmetric<BlockQ4_0, 8>(x, y[i], imp ? imp + i * kQK : nullptr, levels);
        pack_nibbles(levels, y[i].qs);
    }
}
void quantize_q4_1(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ4_1*>(dst);
    std::uint8_t levels[kQK];
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        quantize_affine<BlockQ4_1, 15>(x, y[i], imp ? imp + i * kQK : nullptr, levels);
        pack_nibbles(levels, y[i].qs);
    }
}
void quantize_q5_0(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ5_0*>(dst);
    std::uint8_t levels[kQK];
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        quantize_symmetric<BlockQ5_0, 16>(x, y[i], imp ? imp + i * kQK : nullptr, levels);
        pack_nibbles(levels, y[i].qs);
        pack_fifth_bits(levels, y[i].qh);
    }
}
void quantize_q5_1(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ5_1*>(dst);
    std::uint8_t levels[kQK];
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        quantize_affine<BlockQ5_1, 31>(x, y[i], imp ? imp + i * kQK : nullptr, levels);
        pack_nibbles(levels, y[i].qs);
        pack_fifth_bits(levels, y[i].qh);
    }
}
void quantize_q8_0(const float* x, void* dst, std::size_t blocks, const float*) {
    auto* y = static_cast<BlockQ8_0*>(dst);
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        float amax = 0;
        for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
        const float d = amax / 127;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        y[i].d = to_fp16(d);
        for (int j = 0; j < kQK; ++j) y[i].qs[j] = static_cast<std::int8_t>(nearest_int(x[j] * id));
    }
}
void quantize_q8_1(const float* x, void* dst, std::size_t blocks, const float*) {
    auto* y = static_cast<BlockQ8_1*>(dst);
    for (std::size_t i = 0; i < blocks; ++i, x += kQK) {
        float amax = 0;
        for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
        const float d = amax / 127;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < kQK; ++j) {
            y[i].qs[j] = static_cast<std::int8_t>(nearest_int(x[j] * id));
            sum += y[i].qs[j];
        }
        y[i].d = to_fp16(d);
        y[i].s = to_fp16(d * static_cast<float>(sum));
    }
}

// ---- K types ----------------------------------------------------------------

// Per-value weights of one 256-value block: the importance-weighted form, or
// `plain(group)` filled by the caller's rule.
bool importance_weights(const float* x, const float* imp, float* w) {
    if (!imp) return false;
    const float sigma2 = 2 * sum_squares(x, kQKK) / kQKK;
    for (int i = 0; i < kQKK; ++i) w[i] = weight_of(imp, x, i, sigma2);
    return true;
}

void quantize_q2k(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ2K*>(dst);
    std::uint8_t L[kQKK];
    float w[kQKK], scales[16], mins[16];
    for (std::size_t i = 0; i < blocks; ++i, x += kQKK) {
        const float* bimp = imp ? imp + i * kQKK : nullptr;
        if (!importance_weights(x, bimp, w))
            for (int l = 0; l < kQKK; ++l) w[l] = std::fabs(x[l]);
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < 16; ++j) {
            scales[j] = make_qkx_quants(16, 3, x + 16 * j, w + 16 * j, L + 16 * j, &mins[j], -0.5f, 0.1f, 15);
            max_scale = std::max(max_scale, scales[j]);
            max_min = std::max(max_min, mins[j]);
        }
        if (max_scale > 0) {
            const float iscale = 15 / max_scale;
            for (int j = 0; j < 16; ++j) y[i].scales[j] = static_cast<std::uint8_t>(std::min(15, nearest_int(iscale * scales[j])));
            y[i].d = to_fp16(max_scale / 15);
        } else {
            std::fill(y[i].scales, y[i].scales + 16, std::uint8_t{0});
            y[i].d = to_fp16(0.f);
        }
        if (max_min > 0) {
            const float iscale = 15 / max_min;
            for (int j = 0; j < 16; ++j)
                y[i].scales[j] |= static_cast<std::uint8_t>(std::min(15, nearest_int(iscale * mins[j])) << 4);
            y[i].dmin = to_fp16(max_min / 15);
        } else {
            y[i].dmin = to_fp16(0.f);
        }
        for (int j = 0; j < 16; ++j) {
            const float d = fp16(y[i].d) * (y[i].scales[j] & 0xF);
            if (d == 0) continue;
            const float dm = fp16(y[i].dmin) * (y[i].scales[j] >> 4);
            for (int l = 0; l < 16; ++l)
                L[16 * j + l] = static_cast<std::uint8_t>(std::clamp(nearest_int((x[16 * j + l] + dm) / d), 0, 3));
        }
        for (int j = 0; j < kQKK; j += 128)
            for (int l = 0; l < 32; ++l)
                y[i].qs[j / 4 + l] = static_cast<std::uint8_t>(L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) |
                                                               (L[j + l + 96] << 6));
    }
}

void quantize_q3k(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ3K*>(dst);
    std::uint8_t L[kQKK];
    float w[kQKK], scales[16];
    for (std::size_t i = 0; i < blocks; ++i, x += kQKK) {
        const bool weighted = importance_weights(x, imp ? imp + i * kQKK : nullptr, w);
        float max_scale = 0, amax = 0;
        for (int j = 0; j < 16; ++j) {
            scales[j] = make_qx_quants(16, 4, x + 16 * j, L + 16 * j, weighted ? w + 16 * j : nullptr);
            if (std::fabs(scales[j]) > amax) {
                amax = std::fabs(scales[j]);
                max_scale = scales[j];
            }
        }
        std::memset(y[i].scales, 0, 12);
        if (max_scale != 0) {
            const float iscale = -32 / max_scale;
            for (int j = 0; j < 16; ++j) {
                const int l = std::clamp(nearest_int(iscale * scales[j]), -32, 31) + 32;
                if (j < 8)
                    y[i].scales[j] = static_cast<std::uint8_t>(l & 0xF);
                else
                    y[i].scales[j - 8] |= static_cast<std::uint8_t>((l & 0xF) << 4);
                y[i].scales[j % 4 + 8] |= static_cast<std::uint8_t>((l >> 4) << (2 * (j / 4)));
            }
            y[i].d = to_fp16(1 / iscale);
        } else {
            y[i].d = to_fp16(0.f);
        }
        std::int8_t sc[16];
        q3k_scales(y[i].scales, sc);
        for (int j = 0; j < 16; ++j) {
            const float d = fp16(y[i].d) * sc[j];
            if (d == 0) continue;
            for (int l = 0; l < 16; ++l)
                L[16 * j + l] = static_cast<std::uint8_t>(std::clamp(nearest_int(x[16 * j + l] / d), -4, 3) + 4);
        }
        std::memset(y[i].hmask, 0, sizeof(y[i].hmask));
        for (int j = 0; j < kQKK; ++j) {
            if (L[j] > 3) {
                y[i].hmask[j % 32] |= static_cast<std::uint8_t>(1 << (j / 32));
                L[j] -= 4;
            }
        }
        for (int j = 0; j < kQKK; j += 128)
            for (int l = 0; l < 32; ++l)
                y[i].qs[j / 4 + l] = static_cast<std::uint8_t>(L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) |
                                                               (L[j + l + 96] << 6));
    }
}

// Q4K and Q5K share the group search and the 6-bit scale packing.
K4SearchParams k4_params(int nmax) {
    return nmax == 15 ? K4SearchParams{15, -1.f, 0.1f, 20} : K4SearchParams{31, -0.5f, 0.1f, 15};
}

// Levels clamp(nearest_int((x + dm) / d), 0, nmax) of one group, 8 at a time.
void k4_levels_avx2(const float* x, float d, float dm, int nmax, std::uint8_t* L) {
    const __m256 vd = _mm256_set1_ps(d), vdm = _mm256_set1_ps(dm);
    __m256i q[4];
    for (int k = 0; k < 4; ++k)
        q[k] = _mm256_min_epi32(
            _mm256_max_epi32(_mm256_cvtps_epi32(_mm256_div_ps(_mm256_add_ps(_mm256_loadu_ps(x + 8 * k), vdm), vd)),
                             _mm256_setzero_si256()),
            _mm256_set1_epi32(nmax));
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(L),
                        _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// found: the vector search's result for this block; null runs the portable
// search here.
void quantize_k4_groups(const float* x, const float* imp, int nmax, std::uint16_t& d_out, std::uint16_t& dmin_out,
                        std::uint8_t* packed, std::uint8_t* L, const K4Search* found) {
    float scales[8], mins[8];
    if (found) {
        std::copy(found->scale, found->scale + 8, scales);
        std::copy(found->min, found->min + 8, mins);
    } else {
        float w[kQKK];
        const bool weighted = importance_weights(x, imp, w);
        const K4SearchParams p = k4_params(nmax);
        for (int j = 0; j < 8; ++j) {
            const float* xg = x + 32 * j;
            if (!weighted) {
                const float av = std::sqrt(sum_squares(xg, 32) / 32);
                for (int l = 0; l < 32; ++l) w[32 * j + l] = av + std::fabs(xg[l]);
            }
            scales[j] = make_qkx_quants(32, nmax, xg, w + 32 * j, L + 32 * j, &mins[j], p.rmin, p.rdelta, p.nstep);
        }
    }
    float max_scale = 0, max_min = 0;
    for (int j = 0; j < 8; ++j) {
        max_scale = std::max(max_scale, scales[j]);
        max_min = std::max(max_min, mins[j]);
    }
    const float inv_scale = max_scale > 0 ? 63 / max_scale : 0.f;
    const float inv_min = max_min > 0 ? 63 / max_min : 0.f;
    std::memset(packed, 0, 12);
    for (int j = 0; j < 8; ++j) {
        const int ls = std::min(63, nearest_int(inv_scale * scales[j]));
        const int lm = std::min(63, nearest_int(inv_min * mins[j]));
        if (j < 4) {
            packed[j] = static_cast<std::uint8_t>(ls);
            packed[j + 4] = static_cast<std::uint8_t>(lm);
        } else {
            packed[j + 4] = static_cast<std::uint8_t>((ls & 0xF) | ((lm & 0xF) << 4));
            packed[j - 4] |= static_cast<std::uint8_t>((ls >> 4) << 6);
            packed[j] |= static_cast<std::uint8_t>((lm >> 4) << 6);
        }
    }
    d_out = to_fp16(max_scale / 63);
    dmin_out = to_fp16(max_min / 63);
    for (int j = 0; j < 8; ++j) {
        std::uint8_t sc, m;
        scale_min_k4(j, packed, &sc, &m);
        const float d = fp16(d_out) * sc;
        const float* xg = x + 32 * j;
        std::uint8_t* Lg = L + 32 * j;
        if (d == 0) {
            // The search's own levels stay.
            if (found)
                for (int l = 0; l < 32; ++l)
                    Lg[l] = static_cast<std::uint8_t>(
                        std::clamp(nearest_int(found->iscale[j] * (xg[l] - found->lmin[j])), 0, nmax));
            continue;
        }
        const float dm = fp16(dmin_out) * m;
        if (found) {
            k4_levels_avx2(xg, d, dm, nmax, Lg);
            continue;
        }
        for (int l = 0; l < 32; ++l) Lg[l] = static_cast<std::uint8_t>(std::clamp(nearest_int((xg[l] + dm) / d), 0, nmax));
    }
}

// Blocks of Q4K or Q5K: the group search on the widest path, then `pack`
// (block index, levels) stores the levels.
template <typename Block, typename Pack>
void quantize_k4_rows(const float* x, Block* y, std::size_t blocks, const float* imp, int nmax, Pack pack) {
    const SimdLevel level = simd_level();
    const K4SearchParams p = k4_params(nmax);
    std::uint8_t L[kQKK];
    auto sigma2_of = [](const float* xb) { return 2 * sum_squares(xb, kQKK) / kQKK; };
    for (std::size_t i = 0; i < blocks;) {
        K4Search found[2];
        std::size_t n = 1;
        const float* bimp = imp ? imp + i * kQKK : nullptr;
        const float* xb = x + i * kQKK;
        if (level == SimdLevel::Avx512 && i + 1 < blocks) {
            const float sigma2[2] = {bimp ? sigma2_of(xb) : 0.f, bimp ? sigma2_of(xb + kQKK) : 0.f};
            k4_search_avx512(xb, bimp, sigma2, p, found);
            n = 2;
        } else if (level >= SimdLevel::Avx2) {
            k4_search_avx2(xb, bimp, bimp ? sigma2_of(xb) : 0.f, p, found[0]);
        }
        const bool vector = level >= SimdLevel::Avx2;
        for (std::size_t b = 0; b < n; ++b, ++i) {
            quantize_k4_groups(x + i * kQKK, imp ? imp + i * kQKK : nullptr, nmax, y[i].d, y[i].dmin, y[i].scales, L,
                               vector ? &found[b] : nullptr);
            pack(i, L);
        }
    }
}

void quantize_q4k(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ4K*>(dst);
    quantize_k4_rows(x, y, blocks, imp, 15, [y](std::size_t i, const std::uint8_t* L) {
        std::uint8_t* q = y[i].qs;
        for (int j = 0; j < kQKK; j += 64, q += 32)
            for (int l = 0; l < 32; ++l) q[l] = static_cast<std::uint8_t>(L[j + l] | (L[j + l + 32] << 4));
    });
}

void quantize_q5k(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ5K*>(dst);
    quantize_k4_rows(x, y, blocks, imp, 31, [y](std::size_t i, const std::uint8_t* L) {
        std::memset(y[i].qh, 0, sizeof(y[i].qh));
        std::uint8_t* ql = y[i].qs;
        std::uint8_t m1 = 1, m2 = 2;
        for (int n = 0; n < kQKK; n += 64, ql += 32) {
            for (int j = 0; j < 32; ++j) {
                int l1 = L[n + j], l2 = L[n + j + 32];
                if (l1 > 15) {
                    l1 -= 16;
                    y[i].qh[j] |= m1;
                }
                if (l2 > 15) {
                    l2 -= 16;
                    y[i].qh[j] |= m2;
                }
                ql[j] = static_cast<std::uint8_t>(l1 | (l2 << 4));
            }
            m1 = static_cast<std::uint8_t>(m1 << 2);
            m2 = static_cast<std::uint8_t>(m2 << 2);
        }
    });
}

void quantize_q6k(const float* x, void* dst, std::size_t blocks, const float* imp) {
    auto* y = static_cast<BlockQ6K*>(dst);
    std::uint8_t L[kQKK];
    float w[kQKK], scales[16];
    for (std::size_t i = 0; i < blocks; ++i, x += kQKK) {
        const bool weighted = importance_weights(x, imp ? imp + i * kQKK : nullptr, w);
        float max_scale = 0, amax = 0;
        for (int j = 0; j < 16; ++j) {
            scales[j] = make_qx_quants(16, 32, x + 16 * j, L + 16 * j, weighted ? w + 16 * j : nullptr);
            if (std::fabs(scales[j]) > amax) {
                amax = std::fabs(scales[j]);
                max_scale = scales[j];
            }
        }
        if (amax < kEps) {
            std::memset(&y[i], 0, sizeof(BlockQ6K));
            continue;
        }
        const float iscale = -128 / max_scale;
        y[i].d = to_fp16(1 / iscale);
        for (int j = 0; j < 16; ++j) y[i].scales[j] = static_cast<std::int8_t>(std::min(127, nearest_int(iscale * scales[j])));
        for (int j = 0; j < 16; ++j) {
            const float d = fp16(y[i].d) * y[i].scales[j];
            if (d == 0) continue;
            for (int l = 0; l < 16; ++l)
                L[16 * j + l] = static_cast<std::uint8_t>(std::clamp(nearest_int(x[16 * j + l] / d), -32, 31) + 32);
        }
        std::uint8_t* ql = y[i].ql;
        std::uint8_t* qh = y[i].qh;
        for (int j = 0; j < kQKK; j += 128, ql += 64, qh += 32) {
            for (int l = 0; l < 32; ++l) {
                const std::uint8_t* g = L + j + l;
                ql[l] = static_cast<std::uint8_t>((g[0] & 0xF) | ((g[64] & 0xF) << 4));
                ql[l + 32] = static_cast<std::uint8_t>((g[32] & 0xF) | ((g[96] & 0xF) << 4));
                qh[l] = static_cast<std::uint8_t>((g[0] >> 4) | ((g[32] >> 4) << 2) | ((g[64] >> 4) << 4) | ((g[96] >> 4) << 6));
            }
        }
    }
}

}  // namespace

void quantize_q8k(const float* x, void* dst, std::size_t blocks) {
    auto* y = static_cast<BlockQ8K*>(dst);
    for (std::size_t i = 0; i < blocks; ++i, x += kQKK) {
        float max = 0, amax = 0;
        for (int j = 0; j < kQKK; ++j) {
            if (std::fabs(x[j]) > amax) {
                amax = std::fabs(x[j]);
                max = x[j];
            }
        }
        if (amax == 0) {
            std::memset(&y[i], 0, sizeof(BlockQ8K));
            continue;
        }
        // The extreme value lands on -128, the one level with no mirror.
        const float iscale = -128 / max;
        for (int j = 0; j < kQKK; ++j) y[i].qs[j] = static_cast<std::int8_t>(std::min(127, nearest_int(iscale * x[j])));
        for (int j = 0; j < 16; ++j) {
            int sum = 0;
            for (int l = 0; l < 16; ++l) sum += y[i].qs[16 * j + l];
            y[i].bsums[j] = static_cast<std::int16_t>(sum);
        }
        y[i].d = 1 / iscale;
    }
}

void quantize_blocks(GgmlDType t, const float* x, void* dst, std::size_t n, const float* imp) {
    const std::size_t blocks = n / ggml_block_size(t);
    switch (t) {
        case GgmlDType::F32: std::memcpy(dst, x, n * 4); return;
        case GgmlDType::F16: {
            auto* o = static_cast<std::uint16_t*>(dst);
            for (std::size_t i = 0; i < n; ++i) o[i] = to_fp16(x[i]);
            return;
        }
        case GgmlDType::BF16: {
            auto* o = static_cast<bf16*>(dst);
            for (std::size_t i = 0; i < n; ++i) o[i] = bf16::from_float(x[i]);
            return;
        }
        case GgmlDType::Q4_0: return quantize_q4_0(x, dst, blocks, imp);
        case GgmlDType::Q4_1: return quantize_q4_1(x, dst, blocks, imp);
        case GgmlDType::Q5_0: return quantize_q5_0(x, dst, blocks, imp);
        case GgmlDType::Q5_1: return quantize_q5_1(x, dst, blocks, imp);
        case GgmlDType::Q8_0: return quantize_q8_0(x, dst, blocks, imp);
        case GgmlDType::Q8_1: return quantize_q8_1(x, dst, blocks, imp);
        case GgmlDType::Q2K: return quantize_q2k(x, dst, blocks, imp);
        case GgmlDType::Q3K: return quantize_q3k(x, dst, blocks, imp);
        case GgmlDType::Q4K: return quantize_q4k(x, dst, blocks, imp);
        case GgmlDType::Q5K: return quantize_q5k(x, dst, blocks, imp);
        case GgmlDType::Q6K: return quantize_q6k(x, dst, blocks, imp);
        case GgmlDType::Q8K: return quantize_q8k(x, dst, blocks);
    }
}

// ---- dequantisation ---------------------------------------------------------

namespace {

void dequantize_q4_0(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ4_0*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d);
        for (int j = 0; j < 16; ++j) {
            y[j] = ((x[i].qs[j] & 0xF) - 8) * d;
            y[j + 16] = ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}
void dequantize_q4_1(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ4_1*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d), m = fp16(x[i].m);
        for (int j = 0; j < 16; ++j) {
            y[j] = (x[i].qs[j] & 0xF) * d + m;
            y[j + 16] = (x[i].qs[j] >> 4) * d + m;
        }
    }
}
void dequantize_q5_0(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ5_0*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d);
        std::uint32_t qh;
        std::memcpy(&qh, x[i].qh, 4);
        for (int j = 0; j < 16; ++j) {
            const int h0 = ((qh >> j) & 1) << 4, h1 = ((qh >> (j + 16)) & 1) << 4;
            y[j] = (((x[i].qs[j] & 0xF) | h0) - 16) * d;
            y[j + 16] = (((x[i].qs[j] >> 4) | h1) - 16) * d;
        }
    }
}
void dequantize_q5_1(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ5_1*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d), m = fp16(x[i].m);
        std::uint32_t qh;
        std::memcpy(&qh, x[i].qh, 4);
        for (int j = 0; j < 16; ++j) {
            const int h0 = ((qh >> j) & 1) << 4, h1 = ((qh >> (j + 16)) & 1) << 4;
            y[j] = ((x[i].qs[j] & 0xF) | h0) * d + m;
            y[j + 16] = ((x[i].qs[j] >> 4) | h1) * d + m;
        }
    }
}
void dequantize_q8_0(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ8_0*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d);
        for (int j = 0; j < kQK; ++j) y[j] = x[i].qs[j] * d;
    }
}
void dequantize_q8_1(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ8_1*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQK) {
        const float d = fp16(x[i].d);
        for (int j = 0; j < kQK; ++j) y[j] = x[i].qs[j] * d;
    }
}
void dequantize_q2k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ2K*>(src);
    for (std::size_t i = 0; i < blocks; ++i) {
        const float d = fp16(x[i].d), min = fp16(x[i].dmin);
        const std::uint8_t* q = x[i].qs;
        int is = 0;
        for (int n = 0; n < kQKK; n += 128, q += 32) {
            for (int shift = 0; shift < 8; shift += 2) {
                for (int half = 0; half < 2; ++half) {
                    const std::uint8_t sc = x[i].scales[is++];
                    const float dl = d * (sc & 0xF), ml = min * (sc >> 4);
                    for (int l = 0; l < 16; ++l) *y++ = dl * ((q[l + 16 * half] >> shift) & 3) - ml;
                }
            }
        }
    }
}
void dequantize_q3k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ3K*>(src);
    for (std::size_t i = 0; i < blocks; ++i) {
        const float d_all = fp16(x[i].d);
        std::int8_t sc[16];
        q3k_scales(x[i].scales, sc);
        const std::uint8_t* q = x[i].qs;
        const std::uint8_t* hm = x[i].hmask;
        int is = 0;
        std::uint8_t m = 1;
        for (int n = 0; n < kQKK; n += 128, q += 32) {
            for (int shift = 0; shift < 8; shift += 2, m = static_cast<std::uint8_t>(m << 1)) {
                for (int half = 0; half < 2; ++half) {
                    const float dl = d_all * sc[is++];
                    for (int l = 16 * half; l < 16 * half + 16; ++l)
                        *y++ = dl * (((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
                }
            }
        }
    }
}
void dequantize_q4k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ4K*>(src);
    for (std::size_t i = 0; i < blocks; ++i) {
        const float d = fp16(x[i].d), min = fp16(x[i].dmin);
        const std::uint8_t* q = x[i].qs;
        for (int j = 0; j < 8; j += 2, q += 32) {
            std::uint8_t sc, m;
            scale_min_k4(j, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = min * m;
            scale_min_k4(j + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = min * m;
            for (int l = 0; l < 32; ++l) *y++ = d1 * (q[l] & 0xF) - m1;
            for (int l = 0; l < 32; ++l) *y++ = d2 * (q[l] >> 4) - m2;
        }
    }
}
void dequantize_q5k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ5K*>(src);
    for (std::size_t i = 0; i < blocks; ++i) {
        const float d = fp16(x[i].d), min = fp16(x[i].dmin);
        const std::uint8_t* ql = x[i].qs;
        const std::uint8_t* qh = x[i].qh;
        std::uint8_t u1 = 1, u2 = 2;
        for (int j = 0; j < 8; j += 2, ql += 32) {
            std::uint8_t sc, m;
            scale_min_k4(j, x[i].scales, &sc, &m);
            const float d1 = d * sc, m1 = min * m;
            scale_min_k4(j + 1, x[i].scales, &sc, &m);
            const float d2 = d * sc, m2 = min * m;
            for (int l = 0; l < 32; ++l) *y++ = d1 * ((ql[l] & 0xF) + ((qh[l] & u1) ? 16 : 0)) - m1;
            for (int l = 0; l < 32; ++l) *y++ = d2 * ((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
            u1 = static_cast<std::uint8_t>(u1 << 2);
            u2 = static_cast<std::uint8_t>(u2 << 2);
        }
    }
}
void dequantize_q6k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ6K*>(src);
    for (std::size_t i = 0; i < blocks; ++i) {
        const float d = fp16(x[i].d);
        const std::uint8_t* ql = x[i].ql;
        const std::uint8_t* qh = x[i].qh;
        const std::int8_t* sc = x[i].scales;
        for (int n = 0; n < kQKK; n += 128, y += 128, ql += 64, qh += 32, sc += 8) {
            for (int l = 0; l < 32; ++l) {
                const int is = l / 16;
                const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                y[l] = d * sc[is] * q1;
                y[l + 32] = d * sc[is + 2] * q2;
                y[l + 64] = d * sc[is + 4] * q3;
                y[l + 96] = d * sc[is + 6] * q4;
            }
        }
    }
}
void dequantize_q8k(const void* src, float* y, std::size_t blocks) {
    const auto* x = static_cast<const BlockQ8K*>(src);
    for (std::size_t i = 0; i < blocks; ++i, y += kQKK) {
        float d;
        std::memcpy(&d, &x[i].d, 4);
        for (int j = 0; j < kQKK; ++j) y[j] = d * x[i].qs[j];
    }
}

}  // namespace

void dequantize_blocks(GgmlDType t, const void* src, float* y, std::size_t n) {
    const std::size_t blocks = n / ggml_block_size(t);
    switch (t) {
        case GgmlDType::F32: std::memcpy(y, src, n * 4); return;
        case GgmlDType::F16: {
            const auto* s = static_cast<const std::uint16_t*>(src);
            for (std::size_t i = 0; i < n; ++i) y[i] = fp16(s[i]);
            return;
        }
        case GgmlDType::BF16: {
            const auto* s = static_cast<const std::uint16_t*>(src);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t bits = static_cast<std::uint32_t>(s[i]) << 16;
                std::memcpy(&y[i], &bits, 4);
            }
            return;
        }
        case GgmlDType::Q4_0: return dequantize_q4_0(src, y, blocks);
        case GgmlDType::Q4_1: return dequantize_q4_1(src, y, blocks);
        case GgmlDType::Q5_0: return dequantize_q5_0(src, y, blocks);
        case GgmlDType::Q5_1: return dequantize_q5_1(src, y, blocks);
        case GgmlDType::Q8_0: return dequantize_q8_0(src, y, blocks);
        case GgmlDType::Q8_1: return dequantize_q8_1(src, y, blocks);
        case GgmlDType::Q2K: return dequantize_q2k(src, y, blocks);
        case GgmlDType::Q3K: return dequantize_q3k(src, y, blocks);
        case GgmlDType::Q4K: return dequantize_q4k(src, y, blocks);
        case GgmlDType::Q5K: return dequantize_q5k(src, y, blocks);
        case GgmlDType::Q6K: return dequantize_q6k(src, y, blocks);
        case GgmlDType::Q8K: return dequantize_q8k(src, y, blocks);
    }
}

}  // namespace tensor::qdetail
