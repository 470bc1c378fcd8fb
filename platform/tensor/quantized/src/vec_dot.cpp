// Portable dot products of weight rows with quantised activation rows: the
// test oracle of the SIMD paths. Each K type is unpacked to its integer
// levels in value order, then summed group by group.

#include "platform/tensor/quantized/src/blocks.hpp"
#include "platform/tensor/quantized/src/kernels.hpp"

#include "platform/tensor/cpu_features.hpp"

namespace tensor::qdetail {
namespace {

int dot32(const std::int8_t* a, const std::int8_t* b, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void levels_q4(const std::uint8_t* qs, std::int8_t* out, int offset) {
    for (int j = 0; j < 16; ++j) {
        out[j] = static_cast<std::int8_t>((qs[j] & 0xF) - offset);
        out[j + 16] = static_cast<std::int8_t>((qs[j] >> 4) - offset);
    }
}

void levels_q5(const std::uint8_t* qs, const std::uint8_t* qhp, std::int8_t* out, int offset) {
    std::uint32_t qh;
    std::memcpy(&qh, qhp, 4);
    for (int j = 0; j < 16; ++j) {
        out[j] = static_cast<std::int8_t>(((qs[j] & 0xF) | (((qh >> j) & 1) << 4)) - offset);
        out[j + 16] = static_cast<std::int8_t>(((qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - offset);
    }
}

float dot_q4_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ4_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    float sum = 0;
    std::int8_t q[kQK];
    for (std::size_t i = 0; i < n / kQK; ++i) {
        levels_q4(w[i].qs, q, 8);
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(q, a[i].qs, kQK));
    }
    return sum;
}
float dot_q4_1(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ4_1*>(wv);
    const auto* a = static_cast<const BlockQ8_1*>(av);
    float sum = 0;
    std::int8_t q[kQK];
    for (std::size_t i = 0; i < n / kQK; ++i) {
        levels_q4(w[i].qs, q, 0);
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(q, a[i].qs, kQK)) + fp16(w[i].m) * fp16(a[i].s);
    }
    return sum;
}
float dot_q5_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ5_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    float sum = 0;
    std::int8_t q[kQK];
    for (std::size_t i = 0; i < n / kQK; ++i) {
        levels_q5(w[i].qs, w[i].qh, q, 16);
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(q, a[i].qs, kQK));
    }
    return sum;
}
float dot_q5_1(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ5_1*>(wv);
    const auto* a = static_cast<const BlockQ8_1*>(av);
    float sum = 0;
    std::int8_t q[kQK];
    for (std::size_t i = 0; i < n / kQK; ++i) {
        levels_q5(w[i].qs, w[i].qh, q, 0);
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(q, a[i].qs, kQK)) + fp16(w[i].m) * fp16(a[i].s);
    }
    return sum;
}
float dot_q8_0(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ8_0*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    float sum = 0;
    for (std::size_t i = 0; i < n / kQK; ++i)
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(w[i].qs, a[i].qs, kQK));
    return sum;
}
float dot_q8_1(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ8_1*>(wv);
    const auto* a = static_cast<const BlockQ8_0*>(av);
    float sum = 0;
    for (std::size_t i = 0; i < n / kQK; ++i)
        sum += fp16(w[i].d) * fp16(a[i].d) * static_cast<float>(dot32(w[i].qs, a[i].qs, kQK));
    return sum;
}

// K types: levels of a block in value order and the group scale of value i.
float dot_q2k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ2K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    float sum = 0;
    std::int8_t q[kQKK];
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        std::int8_t* y = q;
        for (int h = 0; h < 2; ++h)
            for (int shift = 0; shift < 8; shift += 2)
                for (int l = 0; l < 32; ++l) *y++ = static_cast<std::int8_t>((w[i].qs[32 * h + l] >> shift) & 3);
        int isum = 0, msum = 0;
        for (int g = 0; g < 16; ++g) {
            isum += (w[i].scales[g] & 0xF) * dot32(q + 16 * g, a[i].qs + 16 * g, 16);
            msum += (w[i].scales[g] >> 4) * a[i].bsums[g];
        }
        sum += a[i].d * (fp16(w[i].d) * static_cast<float>(isum) - fp16(w[i].dmin) * static_cast<float>(msum));
    }
    return sum;
}
float dot_q3k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ3K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    float sum = 0;
    std::int8_t q[kQKK], sc[16];
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        q3k_scales(w[i].scales, sc);
        for (int e = 0; e < kQKK; ++e) {
            const int h = e / 128, k = (e % 128) / 32, l = e % 32;
            const int low = (w[i].qs[32 * h + l] >> (2 * k)) & 3;
            const int high = (w[i].hmask[l] >> (e / 32)) & 1;
            q[e] = static_cast<std::int8_t>(low - (high ? 0 : 4));
        }
        int isum = 0;
        for (int g = 0; g < 16; ++g) isum += sc[g] * dot32(q + 16 * g, a[i].qs + 16 * g, 16);
        sum += a[i].d * fp16(w[i].d) * static_cast<float>(isum);
    }
    return sum;
}
template <bool kFive, typename Block>
float dot_k4(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const Block*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    float sum = 0;
    std::int8_t q[kQKK];
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        for (int e = 0; e < kQKK; ++e) {
            const int c = e / 64, l = e % 32;
            const bool high_nibble = (e % 64) >= 32;
            int v = high_nibble ? (w[i].qs[32 * c + l] >> 4) : (w[i].qs[32 * c + l] & 0xF);
            if constexpr (kFive) v |= ((w[i].qh[l] >> (2 * c + (high_nibble ? 1 : 0))) & 1) << 4;
            q[e] = static_cast<std::int8_t>(v);
        }
        int isum = 0, msum = 0;
        for (int g = 0; g < 8; ++g) {
            std::uint8_t sc, m;
            scale_min_k4(g, w[i].scales, &sc, &m);
            isum += sc * dot32(q + 32 * g, a[i].qs + 32 * g, 32);
            msum += m * (a[i].bsums[2 * g] + a[i].bsums[2 * g + 1]);
        }
        sum += a[i].d * (fp16(w[i].d) * static_cast<float>(isum) - fp16(w[i].dmin) * static_cast<float>(msum));
    }
    return sum;
}
float dot_q6k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ6K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    float sum = 0;
    std::int8_t q[kQKK];
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        for (int h = 0; h < 2; ++h) {
            const std::uint8_t* ql = w[i].ql + 64 * h;
            const std::uint8_t* qh = w[i].qh + 32 * h;
            std::int8_t* y = q + 128 * h;
            for (int l = 0; l < 32; ++l) {
                y[l] = static_cast<std::int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
                y[l + 32] = static_cast<std::int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
                y[l + 64] = static_cast<std::int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
                y[l + 96] = static_cast<std::int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
            }
        }
        int isum = 0;
        for (int g = 0; g < 16; ++g) isum += w[i].scales[g] * dot32(q + 16 * g, a[i].qs + 16 * g, 16);
        sum += a[i].d * fp16(w[i].d) * static_cast<float>(isum);
    }
    return sum;
}
float dot_q8k(std::size_t n, const void* wv, const void* av) {
    const auto* w = static_cast<const BlockQ8K*>(wv);
    const auto* a = static_cast<const BlockQ8K*>(av);
    float sum = 0;
    for (std::size_t i = 0; i < n / kQKK; ++i) {
        float d;
        std::memcpy(&d, &w[i].d, 4);
        sum += d * a[i].d * static_cast<float>(dot32(w[i].qs, a[i].qs, kQKK));
    }
    return sum;
}

}  // namespace

VecDot vec_dot_portable(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_0: return dot_q4_0;
        case GgmlDType::Q4_1: return dot_q4_1;
        case GgmlDType::Q5_0: return dot_q5_0;
        case GgmlDType::Q5_1: return dot_q5_1;
        case GgmlDType::Q8_0: return dot_q8_0;
        case GgmlDType::Q8_1: return dot_q8_1;
        case GgmlDType::Q2K: return dot_q2k;
        case GgmlDType::Q3K: return dot_q3k;
        case GgmlDType::Q4K: return dot_k4<false, BlockQ4K>;
        case GgmlDType::Q5K: return dot_k4<true, BlockQ5K>;
        case GgmlDType::Q6K: return dot_q6k;
        case GgmlDType::Q8K: return dot_q8k;
        default: return nullptr;
    }
}

VecDot vec_dot_for(GgmlDType t) {
    const SimdLevel level = simd_level();
    if (level == SimdLevel::Avx512)
        if (VecDot f = vec_dot_avx512(t)) return f;
    if (level >= SimdLevel::Avx2)
        if (VecDot f = vec_dot_avx2(t)) return f;
    return vec_dot_portable(t);
}

VecDot4 vec_dot4_for(GgmlDType t) {
    const SimdLevel level = simd_level();
    if (level == SimdLevel::Avx512) return vec_dot4_avx512(t);
    if (level == SimdLevel::Avx2) return vec_dot4_avx2(t);
    return nullptr;
}

void quantize_activations(GgmlDType act, const float* x, void* dst, std::size_t n) {
    if (simd_level() >= SimdLevel::Avx2 && quantize_activations_avx2(act, x, dst, n)) return;
    if (act == GgmlDType::Q8K) return quantize_q8k(x, dst, n / kQKK);
    quantize_blocks(act, x, dst, n, nullptr);
}

}  // namespace tensor::qdetail
