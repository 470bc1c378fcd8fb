// Strided copies and dtype conversion.

#include "platform/tensor/src/internal.hpp"

#include <algorithm>
#include <mutex>

namespace tensor {
namespace detail {

// ---- strided copy -------------------------------------------------------------

void copy_strided(const std::byte* src, const Layout& layout, std::size_t elem_size, std::byte* dst) {
    const Layout out(layout.shape());
    const RowPlan<2> plan = plan_rows<2>(layout.shape(), {&out, &layout});
    if (plan.rows == 0) return;
    for_each_row(plan, [&](const std::array<std::size_t, 2>& off, const std::array<std::size_t, 2>& st,
                           std::size_t len) {
        std::byte* d = dst + off[0] * elem_size;
        const std::byte* s = src + off[1] * elem_size;
        if (st[1] == 1) {
            std::memcpy(d, s, len * elem_size);
            return;
        }
        const std::size_t step = st[1] * elem_size;
        switch (elem_size) {
            case 1:
                for (std::size_t i = 0; i < len; ++i) d[i] = s[i * step];
                break;
            case 2:
                for (std::size_t i = 0; i < len; ++i) std::memcpy(d + 2 * i, s + i * step, 2);
                break;
            case 4:
                for (std::size_t i = 0; i < len; ++i) std::memcpy(d + 4 * i, s + i * step, 4);
                break;
            default:
                for (std::size_t i = 0; i < len; ++i) std::memcpy(d + elem_size * i, s + i * step, elem_size);
        }
    });
}

void copy_into(const Tensor& src, std::byte* dst_base, const Layout& dst) {
    const std::size_t elem_size = dtype_size(src.dtype());
    if (elem_size == 0) throw_unsupported_dtype("copy", src.dtype());
    const RowPlan<2> plan = plan_rows<2>(src.shape(), {&dst, &src.layout()});
    if (plan.rows == 0) return;
    const std::byte* s0 = src.storage().data();
    for_each_row(plan, [&](const std::array<std::size_t, 2>& off, const std::array<std::size_t, 2>& st,
                           std::size_t len) {
        std::byte* d = dst_base + off[0] * elem_size;
        const std::byte* s = s0 + off[1] * elem_size;
        if (st[0] == 1 && st[1] == 1) {
            std::memcpy(d, s, len * elem_size);
            return;
        }
        for (std::size_t i = 0; i < len; ++i) std::memcpy(d + i * st[0] * elem_size, s + i * st[1] * elem_size, elem_size);
    });
}

// ---- 8-bit floats ---------------------------------------------------------------

namespace {

float decode_minifloat(std::uint8_t v, int exp_bits, int man_bits, bool has_inf) {
    const int bias = (1 << (exp_bits - 1)) - 1;
    const bool neg = v & 0x80;
    const int e = (v >> man_bits) & ((1 << exp_bits) - 1);
    const int m = v & ((1 << man_bits) - 1);
    const int emax = (1 << exp_bits) - 1;
    float out;
    if (has_inf && e == emax) {
        out = m == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else if (!has_inf && e == emax && m == (1 << man_bits) - 1) {
        out = std::numeric_limits<float>::quiet_NaN();
    } else if (e == 0) {
        out = std::ldexp(static_cast<float>(m) / static_cast<float>(1 << man_bits), 1 - bias);
    } else {
        out = std::ldexp(1.0f + static_cast<float>(m) / static_cast<float>(1 << man_bits), e - bias);
    }
    return neg ? -out : out;
}

struct MiniTable {
    std::vector<std::pair<float, std::uint8_t>> positives;  // finite, ascending
    float max_value = 0;
    float overflow_limit = 0;  // at or past this magnitude the value does not round to max
    std::uint8_t overflow_code = 0;
};

MiniTable build_table(int exp_bits, int man_bits, bool has_inf) {
    MiniTable t;
    for (int c = 0; c < 128; ++c) {
        const float f = decode_minifloat(static_cast<std::uint8_t>(c), exp_bits, man_bits, has_inf);
        if (std::isfinite(f)) t.positives.emplace_back(f, static_cast<std::uint8_t>(c));
    }
    std::sort(t.positives.begin(), t.positives.end());
    t.max_value = t.positives.back().first;
    const float prev = t.positives[t.positives.size() - 2].first;
    // Halfway to the next step above max; max's code is even for E4M3 (ties
    // stay there) and odd for E5M2 (ties go to infinity).
    t.overflow_limit = t.max_value + (t.max_value - prev) / 2;
    t.overflow_code = has_inf ? static_cast<std::uint8_t>(((1 << exp_bits) - 1) << man_bits) : 0x7f;
    return t;
}

std::uint8_t encode_minifloat(float f, const MiniTable& t, bool has_inf) {
    const std::uint8_t sign = std::signbit(f) ? 0x80 : 0;
    if (std::isnan(f)) return static_cast<std::uint8_t>(sign | 0x7f);
    const float a = std::fabs(f);
    if (a > t.max_value) {
        const bool ties_up = has_inf;
        if (a > t.overflow_limit || (a == t.overflow_limit && ties_up) || std::isinf(a))
            return static_cast<std::uint8_t>(sign | t.overflow_code);
        return static_cast<std::uint8_t>(sign | t.positives.back().second);
    }
    auto it = std::lower_bound(t.positives.begin(), t.positives.end(), std::make_pair(a, std::uint8_t{0}));
    if (it == t.positives.end()) return static_cast<std::uint8_t>(sign | t.positives.back().second);
    if (it->first == a || it == t.positives.begin()) return static_cast<std::uint8_t>(sign | it->second);
    const auto lo = *(it - 1), hi = *it;
    const float dlo = a - lo.first, dhi = hi.first - a;
    std::uint8_t code;
    if (dlo < dhi) code = lo.second;
    else if (dhi < dlo) code = hi.second;
    else code = (lo.second & 1) == 0 ? lo.second : hi.second;
    return static_cast<std::uint8_t>(sign | code);
}

const MiniTable& e4m3_table() {
    static const MiniTable t = build_table(4, 3, false);
    return t;
}

}  // namespace

float f8e4m3_to_f32(std::uint8_t v) { return decode_minifloat(v, 4, 3, false); }
std::uint8_t f32_to_f8e4m3(float f) { return encode_minifloat(f, e4m3_table(), false); }
float f8e8m0_to_f32(std::uint8_t v) {
    if (v == 0xff) return std::numeric_limits<float>::quiet_NaN();
    return std::ldexp(1.0f, int(v) - 127);
}
std::uint8_t f32_to_f8e8m0(float f) {
    if (std::isnan(f) || f <= 0.0f) return 0xff;
    const int e = static_cast<int>(std::lround(std::log2(f))) + 127;
    return static_cast<std::uint8_t>(std::clamp(e, 0, 254));
}

// ---- bulk conversion to and from F32 ------------------------------------------

void to_f32(const void* src, DType dtype, float* dst, std::size_t n) {
    switch (dtype) {
        case DType::F32: std::memcpy(dst, src, n * 4); return;
        case DType::BF16: {
            const auto* s = static_cast<const std::uint16_t*>(src);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t u = std::uint32_t(s[i]) << 16;
                std::memcpy(dst + i, &u, 4);
            }
            return;
        }
        case DType::F16: {
            const auto* s = static_cast<const std::uint16_t*>(src);
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8)
                _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
            for (; i < n; ++i) dst[i] = f16_to_f32(s[i]);
            return;
        }
        case DType::F64: {
            const auto* s = static_cast<const double*>(src);
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
            return;
        }
        case DType::F8E4M3:
        case DType::F8E8M0: {
            const auto* s = static_cast<const std::uint8_t*>(src);
            for (std::size_t i = 0; i < n; ++i) dst[i] = dtype == DType::F8E4M3 ? f8e4m3_to_f32(s[i]) : f8e8m0_to_f32(s[i]);
            return;
        }
        default:
            visit(dtype, "to_dtype", [&](auto tag) {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T>) {
                    const auto* s = static_cast<const T*>(src);
                    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
                }
            });
    }
}

namespace {
template <typename I>
I saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}
}  // namespace

void from_f32(const float* src, void* dst, DType dtype, std::size_t n) {
    switch (dtype) {
        case DType::F32: std::memcpy(dst, src, n * 4); return;
        case DType::BF16: {
            auto* d = static_cast<std::uint16_t*>(dst);
            for (std::size_t i = 0; i < n; ++i) d[i] = f32_to_bf16(src[i]);
            return;
        }
        case DType::F16: {
            auto* d = static_cast<std::uint16_t*>(dst);
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                                 _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
            for (; i < n; ++i) d[i] = f32_to_f16(src[i]);
            return;
        }
        case DType::F64: {
            auto* d = static_cast<double*>(dst);
            for (std::size_t i = 0; i < n; ++i) d[i] = src[i];
            return;
        }
        case DType::F8E4M3:
        case DType::F8E8M0: {
            auto* d = static_cast<std::uint8_t*>(dst);
            for (std::size_t i = 0; i < n; ++i) d[i] = dtype == DType::F8E4M3 ? f32_to_f8e4m3(src[i]) : f32_to_f8e8m0(src[i]);
            return;
        }
        default:
            visit(dtype, "to_dtype", [&](auto tag) {
                using T = typename decltype(tag)::type;
                if constexpr (std::is_integral_v<T>) {
                    auto* d = static_cast<T*>(dst);
                    for (std::size_t i = 0; i < n; ++i) d[i] = saturate<T>(src[i]);
                }
            });
    }
}

Tensor contiguous_f32(const Tensor& t) {
    if (t.dtype() == DType::F32) return t.contiguous();
    return t.to_dtype(DType::F32);
}

namespace {

// Element conversion between two host types; floats pass through double so
// that 64-bit integers and F64 keep their precision.
template <typename D, typename S>
D convert_one(S v) {
    if constexpr (std::is_same_v<D, S>) {
        return v;
    } else if constexpr (is_half_v<S>) {
        return convert_one<D>(v.to_float());
    } else if constexpr (std::is_same_v<D, bf16>) {
        return bf16{f32_to_bf16(static_cast<float>(v))};
    } else if constexpr (std::is_same_v<D, f16>) {
        return f16{f32_to_f16(static_cast<float>(v))};
    } else if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
        return saturate<D>(static_cast<double>(v));
    } else {
        return static_cast<D>(v);
    }
}

bool is_f8(DType d) { return d == DType::F8E4M3 || d == DType::F8E8M0; }

}  // namespace
}  // namespace detail

Tensor Tensor::to_dtype(DType target) const {
    using namespace detail;
    require_cpu("to_dtype", *this);
    if (target == dtype()) return *this;
    if (dtype_size(dtype()) == 0) throw_unsupported_dtype("to_dtype", dtype());
    if (dtype_size(target) == 0) throw_unsupported_dtype("to_dtype", target);
    const Tensor src = contiguous();
    Tensor out = empty(shape(), target);
    const std::size_t n = elem_count();
    const std::byte* s = src.storage().data() + src.layout().start_offset() * dtype_size(dtype());
    std::byte* d = out.storage().mutable_data();
    const DType from = dtype();
    constexpr std::size_t kBlock = 4096;
    // Through F32 where one side is F32 or an 8-bit float (exact for every
    // source the 8-bit floats can take), element-wise casts otherwise.
    const bool via_f32 = from == DType::F32 || target == DType::F32 || is_f8(from) || is_f8(target);
    parallel_for((n + kBlock - 1) / kBlock, 1, [&](std::size_t b, std::size_t e) {
        std::vector<float> tmp(via_f32 ? kBlock : 0);
        for (std::size_t blk = b; blk < e; ++blk) {
            const std::size_t start = blk * kBlock, len = std::min(kBlock, n - start);
            if (via_f32) {
                if (from == DType::F32) {
                    from_f32(reinterpret_cast<const float*>(s) + start, d + start * dtype_size(target), target, len);
                } else if (target == DType::F32) {
                    to_f32(s + start * dtype_size(from), from, reinterpret_cast<float*>(d) + start, len);
                } else {
                    // Into or out of an 8-bit float: the other side is first
                    // brought to F32 (rounding a wider source only once there).
                    to_f32(s + start * dtype_size(from), from, tmp.data(), len);
                    from_f32(tmp.data(), d + start * dtype_size(target), target, len);
                }
                continue;
            }
            visit(from, "to_dtype", [&](auto stag) {
                using S = typename decltype(stag)::type;
                visit(target, "to_dtype", [&](auto dtag) {
                    using D = typename decltype(dtag)::type;
                    const S* sp = reinterpret_cast<const S*>(s) + start;
                    D* dp = reinterpret_cast<D*>(d) + start;
                    for (std::size_t i = 0; i < len; ++i) dp[i] = convert_one<D>(sp[i]);
                });
            });
        }
    });
    return out;
}

}  // namespace tensor
