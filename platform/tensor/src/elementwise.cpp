// Element-wise kernels: unary maps, broadcasting binary operations,
// comparisons and selection. 16-bit floats compute in F32.

#include "platform/tensor/elementwise.hpp"

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/simd_math.hpp"

namespace tensor {
namespace {
using namespace detail;

constexpr std::size_t kPiece = 1 << 14;  // for_each_row's longest row piece

// Thread-local F32 scratch rows for 16-bit and strided inputs.
float* scratch(int slot) {
    thread_local std::vector<float> rows[4];
    auto& r = rows[slot];
    if (r.size() < kPiece) r.resize(kPiece);
    return r.data();
}

template <typename T>
void load_row_f32(const T* x, std::size_t stride, float* out, std::size_t n) {
    if constexpr (std::is_same_v<T, float>) {
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i * stride];
    } else {
        if (stride == 1) {
            to_f32(x, dtype_of<T>, out, n);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i * stride].to_float();
    }
}

template <typename T>
void store_row_f32(const float* in, T* y, std::size_t n) {
    if constexpr (std::is_same_v<T, float>) std::memcpy(y, in, n * 4);
    else from_f32(in, y, dtype_of<T>, n);
}

// ---- unary ------------------------------------------------------------------

template <typename T>
using Compute = std::conditional_t<is_half_v<T>, float, T>;

struct ExpOp {
    static constexpr bool kFloatOnly = true;
    template <typename T> T operator()(T x) const { return std::exp(x); }
    void avx2(const float* x, float* y, std::size_t n) const {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            _mm256_storeu_ps(y + i, simd::keep_nan256(v, simd::exp256(v)));
        }
        for (; i < n; ++i) y[i] = std::exp(x[i]);
    }
    PV_AVX512 void avx512(const float* x, float* y, std::size_t n) const {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m512 v = _mm512_loadu_ps(x + i);
            _mm512_storeu_ps(y + i, simd::keep_nan512(v, simd::exp512(v)));
        }
        for (; i < n; ++i) y[i] = std::exp(x[i]);
    }
};

// x * sigmoid(k * x) for k = 1 (SiLU) and the sigmoid itself.
template <bool kTimesX>
struct SigmoidLikeOp {
    static constexpr bool kFloatOnly = true;
    template <typename T> T operator()(T x) const {
        const T s = T(1) / (T(1) + std::exp(-x));
        if constexpr (kTimesX) return x * s;
        else return s;
    }
    void avx2(const float* x, float* y, std::size_t n) const {
        const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, simd::exp256(_mm256_sub_ps(zero, v))));
            if constexpr (kTimesX) s = _mm256_mul_ps(v, s);
            _mm256_storeu_ps(y + i, simd::keep_nan256(v, s));
        }
        for (; i < n; ++i) y[i] = (*this)(x[i]);
    }
    PV_AVX512 void avx512(const float* x, float* y, std::size_t n) const {
        const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m512 v = _mm512_loadu_ps(x + i);
            __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, simd::exp512(_mm512_sub_ps(zero, v))));
            if constexpr (kTimesX) s = _mm512_mul_ps(v, s);
            _mm512_storeu_ps(y + i, simd::keep_nan512(v, s));
        }
        for (; i < n; ++i) y[i] = (*this)(x[i]);
    }
};

// 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), computed as x * sigmoid(2u).
struct GeluOp {
    static constexpr bool kFloatOnly = true;
    template <typename T> T operator()(T x) const {
        const T k = T(0.7978845608028654);
        return T(0.5) * x * (T(1) + std::tanh(k * (x + T(0.044715) * x * x * x)));
    }
    void avx2(const float* x, float* y, std::size_t n) const {
        const __m256 one = _mm256_set1_ps(1.0f), m2k = _mm256_set1_ps(-2.0f * 0.7978845608028654f),
                     c = _mm256_set1_ps(0.044715f);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            const __m256 u = _mm256_mul_ps(m2k, _mm256_fmadd_ps(_mm256_mul_ps(c, v), _mm256_mul_ps(v, v), v));
            const __m256 r = _mm256_div_ps(v, _mm256_add_ps(one, simd::exp256(u)));
            _mm256_storeu_ps(y + i, simd::keep_nan256(v, r));
        }
        for (; i < n; ++i) y[i] = (*this)(x[i]);
    }
    PV_AVX512 void avx512(const float* x, float* y, std::size_t n) const {
        const __m512 one = _mm512_set1_ps(1.0f), m2k = _mm512_set1_ps(-2.0f * 0.7978845608028654f),
                     c = _mm512_set1_ps(0.044715f);
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m512 v = _mm512_loadu_ps(x + i);
            const __m512 u = _mm512_mul_ps(m2k, _mm512_fmadd_ps(_mm512_mul_ps(c, v), _mm512_mul_ps(v, v), v));
            const __m512 r = _mm512_div_ps(v, _mm512_add_ps(one, simd::exp512(u)));
            _mm512_storeu_ps(y + i, simd::keep_nan512(v, r));
        }
        for (; i < n; ++i) y[i] = (*this)(x[i]);
    }
};

#define PV_FLOAT_UNARY(NAME, EXPR)                               \
    struct NAME {                                                \
        static constexpr bool kFloatOnly = true;                 \
        template <typename T> T operator()(T x) const { return EXPR; } \
    };
PV_FLOAT_UNARY(LogOp, std::log(x))
PV_FLOAT_UNARY(SqrtOp, std::sqrt(x))
PV_FLOAT_UNARY(RecipOp, T(1) / x)
PV_FLOAT_UNARY(TanhOp, std::tanh(x))
PV_FLOAT_UNARY(SinOp, std::sin(x))
PV_FLOAT_UNARY(CosOp, std::cos(x))
PV_FLOAT_UNARY(ErfOp, std::erf(x))
PV_FLOAT_UNARY(FloorOp, std::floor(x))
PV_FLOAT_UNARY(CeilOp, std::ceil(x))
PV_FLOAT_UNARY(RoundOp, std::nearbyint(x))
PV_FLOAT_UNARY(SignOp, std::isnan(x) ? x : T((x > T(0)) - (x < T(0))))
PV_FLOAT_UNARY(GeluErfOp, T(0.5) * x * (T(1) + std::erf(x * T(0.7071067811865476))))
#undef PV_FLOAT_UNARY

struct AbsOp {
    static constexpr bool kFloatOnly = false;
    template <typename T> T operator()(T x) const {
        if constexpr (std::is_unsigned_v<T>) return x;
        else if constexpr (std::is_integral_v<T>) return x < 0 ? T(-x) : x;
        else return std::fabs(x);
    }
};
struct NegOp {
    static constexpr bool kFloatOnly = false;
    template <typename T> T operator()(T x) const { return T(-x); }
};
struct SqrOp {
    static constexpr bool kFloatOnly = false;
    template <typename T> T operator()(T x) const { return T(x * x); }
};
struct ReluOp {
    static constexpr bool kFloatOnly = false;
    // NaN stays NaN.
    template <typename T> T operator()(T x) const { return x < T(0) ? T(0) : x; }
};
struct AffineOp {
    static constexpr bool kFloatOnly = false;
    double mul, add;
    template <typename T> T operator()(T x) const {
        if constexpr (std::is_floating_point_v<T>) {
            return T(x * T(mul) + T(add));
        } else {
            // Saturating, so that out-of-range results stay defined.
            const double r = static_cast<double>(x) * mul + add;
            if (std::isnan(r)) return T(0);
            if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
            if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
            return static_cast<T>(r);
        }
    }
};
struct ClampOp {
    static constexpr bool kFloatOnly = false;
    double lo, hi;
    template <typename T> T operator()(T x) const {
        const T l = T(lo), h = T(hi);
        return x < l ? l : (x > h ? h : x);
    }
};

template <typename T, typename Op>
void unary_row(const Op& op, const T* x, std::size_t sx, T* y, std::size_t n) {
    if constexpr (is_half_v<T> || std::is_same_v<T, float>) {
        constexpr bool vectorised = requires(const Op& o, const float* p, float* q) { o.avx2(p, q, n); };
        const float* in;
        float* out = std::is_same_v<T, float> ? reinterpret_cast<float*>(y) : scratch(1);
        if (std::is_same_v<T, float> && sx == 1) {
            in = reinterpret_cast<const float*>(x);
        } else {
            float* s = scratch(0);
            load_row_f32(x, sx, s, n);
            in = s;
        }
        const SimdLevel level = simd_level();
        if constexpr (vectorised) {
            if (level == SimdLevel::Avx512) op.avx512(in, out, n);
            else if (level == SimdLevel::Avx2) op.avx2(in, out, n);
            else for (std::size_t i = 0; i < n; ++i) out[i] = op(in[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = op(in[i]);
        }
        if constexpr (is_half_v<T>) store_row_f32(out, y, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) y[i] = op(x[i * sx]);
    }
}

template <typename Op>
Tensor unary(std::string_view name, const Tensor& x, const Op& op) {
    require_cpu(name, x);
    if (Op::kFloatOnly) require_float(name, x);
    Tensor out = empty(x.shape(), x.dtype());
    const auto plan = plan_rows<2>(x.shape(), {&out.layout(), &x.layout()});
    visit(x.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (Op::kFloatOnly && std::is_integral_v<T>) {
            throw_unsupported_dtype(name, x.dtype());
        } else {
            T* o = out_data<T>(out) - out.layout().start_offset();
            const T* in = reinterpret_cast<const T*>(x.storage().data());
            for_each_row(plan, [&](const std::array<std::size_t, 2>& off, const std::array<std::size_t, 2>& st,
                                   std::size_t len) { unary_row<T>(op, in + off[1], st[1], o + off[0], len); });
        }
    });
    return out;
}

// ---- binary -----------------------------------------------------------------

enum class BinKind { Add, Sub, Mul, Div, Max, Min, Pow };

template <BinKind K, typename T>
T bin(T a, T b) {
    if constexpr (K == BinKind::Add) return T(a + b);
    else if constexpr (K == BinKind::Sub) return T(a - b);
    else if constexpr (K == BinKind::Mul) return T(a * b);
    else if constexpr (K == BinKind::Div) {
        if constexpr (std::is_integral_v<T>) {
            if (b == 0) throw base::Error("division by zero in div");
            if constexpr (std::is_signed_v<T>)
                if (b == T(-1)) return T(T(0) - a);
            return T(a / b);
        } else {
            return a / b;
        }
    } else if constexpr (K == BinKind::Max) {
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
        return a < b ? b : a;
    } else if constexpr (K == BinKind::Min) {
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
        return b < a ? b : a;
    } else {
        return std::pow(a, b);
    }
}

template <BinKind K, typename T>
void binary_row_native(const T* a, std::size_t sa, const T* b, std::size_t sb, T* o, std::size_t n) {
    if (sa == 1 && sb == 1) {
        for (std::size_t i = 0; i < n; ++i) o[i] = bin<K>(a[i], b[i]);
    } else if (sa == 1 && sb == 0) {
        const T bv = b[0];
        for (std::size_t i = 0; i < n; ++i) o[i] = bin<K>(a[i], bv);
    } else if (sa == 0 && sb == 1) {
        const T av = a[0];
        for (std::size_t i = 0; i < n; ++i) o[i] = bin<K>(av, b[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) o[i] = bin<K>(a[i * sa], b[i * sb]);
    }
}

template <BinKind K, typename T>
void binary_row(const T* a, std::size_t sa, const T* b, std::size_t sb, T* o, std::size_t n) {
    if constexpr (is_half_v<T>) {
        float* fa = scratch(0);
        float* fb = scratch(1);
        float* fo = scratch(2);
        if (sa == 0) fa[0] = a[0].to_float();
        else load_row_f32(a, sa, fa, n);
        if (sb == 0) fb[0] = b[0].to_float();
        else load_row_f32(b, sb, fb, n);
        binary_row_native<K, float>(fa, sa == 0 ? 0 : 1, fb, sb == 0 ? 0 : 1, fo, n);
        store_row_f32(fo, o, n);
    } else {
        binary_row_native<K, T>(a, sa, b, sb, o, n);
    }
}

template <BinKind K>
Tensor binary(std::string_view name, const Tensor& a, const Tensor& b) {
    require_binary(name, a, b);
    if (K == BinKind::Pow) require_float(name, a);
    const Shape shape = broadcast_shapes(name, a.shape(), b.shape());
    const Tensor ab = a.broadcast_as(shape), bb = b.broadcast_as(shape);
    Tensor out = empty(shape, a.dtype());
    const auto plan = plan_rows<3>(shape, {&out.layout(), &ab.layout(), &bb.layout()});
    visit(a.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* o = out_data<T>(out);
        const T* pa = reinterpret_cast<const T*>(a.storage().data());
        const T* pb = reinterpret_cast<const T*>(b.storage().data());
        for_each_row(plan, [&](const std::array<std::size_t, 3>& off, const std::array<std::size_t, 3>& st,
                               std::size_t len) {
            binary_row<K, T>(pa + off[1], st[1], pb + off[2], st[2], o + off[0], len);
        });
    });
    return out;
}

// ---- comparisons ------------------------------------------------------------

enum class CmpKind { Eq, Ne, Lt, Le, Gt, Ge };

template <CmpKind K, typename T>
std::uint8_t cmp(T a, T b) {
    if constexpr (K == CmpKind::Eq) return a == b;
    else if constexpr (K == CmpKind::Ne) return a != b;
    else if constexpr (K == CmpKind::Lt) return a < b;
    else if constexpr (K == CmpKind::Le) return a <= b;
    else if constexpr (K == CmpKind::Gt) return a > b;
    else return a >= b;
}

template <CmpKind K>
Tensor compare(std::string_view name, const Tensor& a, const Tensor& b) {
    require_binary(name, a, b);
    const Shape shape = broadcast_shapes(name, a.shape(), b.shape());
    const Tensor ab = a.broadcast_as(shape), bb = b.broadcast_as(shape);
    Tensor out = empty(shape, DType::U8);
    const auto plan = plan_rows<3>(shape, {&out.layout(), &ab.layout(), &bb.layout()});
    visit(a.dtype(), name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::uint8_t* o = out_data<std::uint8_t>(out);
        const T* pa = reinterpret_cast<const T*>(a.storage().data());
        const T* pb = reinterpret_cast<const T*>(b.storage().data());
        for_each_row(plan, [&](const std::array<std::size_t, 3>& off, const std::array<std::size_t, 3>& st,
                               std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) {
                const T x = pa[off[1] + i * st[1]], y = pb[off[2] + i * st[2]];
                if constexpr (is_half_v<T>) o[off[0] + i] = cmp<K>(x.to_float(), y.to_float());
                else o[off[0] + i] = cmp<K>(x, y);
            }
        });
    });
    return out;
}

Tensor scalar_like(const Tensor& a, double v) {
    require_cpu("scalar", a);
    return scalar(v, a.dtype());
}

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) { return binary<BinKind::Add>("add", a, b); }
Tensor sub(const Tensor& a, const Tensor& b) { return binary<BinKind::Sub>("sub", a, b); }
Tensor mul(const Tensor& a, const Tensor& b) { return binary<BinKind::Mul>("mul", a, b); }
Tensor div(const Tensor& a, const Tensor& b) { return binary<BinKind::Div>("div", a, b); }
Tensor maximum(const Tensor& a, const Tensor& b) { return binary<BinKind::Max>("maximum", a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return binary<BinKind::Min>("minimum", a, b); }
Tensor pow(const Tensor& a, const Tensor& b) { return binary<BinKind::Pow>("pow", a, b); }

Tensor add(const Tensor& a, double b) { return affine(a, 1.0, b); }
Tensor sub(const Tensor& a, double b) { return affine(a, 1.0, -b); }
Tensor mul(const Tensor& a, double b) { return affine(a, b, 0.0); }
Tensor div(const Tensor& a, double b) {
    if (is_float(a.dtype())) return affine(a, 1.0 / b, 0.0);
    return div(a, scalar_like(a, b));
}
Tensor maximum(const Tensor& a, double b) { return maximum(a, scalar_like(a, b)); }
Tensor minimum(const Tensor& a, double b) { return minimum(a, scalar_like(a, b)); }
Tensor pow(const Tensor& a, double exponent) { return pow(a, scalar_like(a, exponent)); }

Tensor affine(const Tensor& x, double m, double a) { return unary("affine", x, AffineOp{m, a}); }
Tensor clamp(const Tensor& x, double lo, double hi) { return unary("clamp", x, ClampOp{lo, hi}); }
Tensor abs(const Tensor& x) { return unary("abs", x, AbsOp{}); }
Tensor neg(const Tensor& x) { return unary("neg", x, NegOp{}); }
Tensor sqr(const Tensor& x) { return unary("sqr", x, SqrOp{}); }
Tensor relu(const Tensor& x) { return unary("relu", x, ReluOp{}); }
Tensor exp(const Tensor& x) { return unary("exp", x, ExpOp{}); }
Tensor log(const Tensor& x) { return unary("log", x, LogOp{}); }
Tensor sqrt(const Tensor& x) { return unary("sqrt", x, SqrtOp{}); }
Tensor recip(const Tensor& x) { return unary("recip", x, RecipOp{}); }
Tensor tanh(const Tensor& x) { return unary("tanh", x, TanhOp{}); }
Tensor sin(const Tensor& x) { return unary("sin", x, SinOp{}); }
Tensor cos(const Tensor& x) { return unary("cos", x, CosOp{}); }
Tensor sigmoid(const Tensor& x) { return unary("sigmoid", x, SigmoidLikeOp<false>{}); }
Tensor silu(const Tensor& x) { return unary("silu", x, SigmoidLikeOp<true>{}); }
Tensor silu_mul(const Tensor& a, const Tensor& b) {
    constexpr std::string_view name = "silu_mul";
    require_cpu(name, a);
    require_same_device(name, a, b);
    if (a.dtype() != DType::F32) throw_unsupported_dtype(name, a.dtype());
    if (b.dtype() != DType::F32) throw_dtype_mismatch(name, a.dtype(), b.dtype());
    if (!(a.shape() == b.shape())) throw_shape_mismatch(name, a.shape(), b.shape());
    const Tensor ac = a.contiguous(), bc = b.contiguous();
    Tensor out = empty(a.shape(), DType::F32);
    const float* x = in_data<float>(ac);
    const float* g = in_data<float>(bc);
    float* o = out_data<float>(out);
    const SimdLevel level = simd_level();
    const SigmoidLikeOp<true> silu_op;
    parallel_for(a.elem_count(), 1 << 14, [&](std::size_t lo, std::size_t hi) {
        constexpr std::size_t kPiece = 1024;
        for (std::size_t i = lo; i < hi; i += kPiece) {
            const std::size_t n = std::min(kPiece, hi - i);
            if (level == SimdLevel::Avx512) silu_op.avx512(x + i, o + i, n);
            else if (level == SimdLevel::Avx2) silu_op.avx2(x + i, o + i, n);
            else for (std::size_t j = 0; j < n; ++j) o[i + j] = silu_op(x[i + j]);
            for (std::size_t j = 0; j < n; ++j) o[i + j] *= g[i + j];
        }
    });
    return out;
}

Tensor gelu(const Tensor& x) { return unary("gelu", x, GeluOp{}); }
Tensor gelu_erf(const Tensor& x) { return unary("gelu_erf", x, GeluErfOp{}); }
Tensor erf(const Tensor& x) { return unary("erf", x, ErfOp{}); }
Tensor floor(const Tensor& x) { return unary("floor", x, FloorOp{}); }
Tensor ceil(const Tensor& x) { return unary("ceil", x, CeilOp{}); }
Tensor round(const Tensor& x) { return unary("round", x, RoundOp{}); }
Tensor sign(const Tensor& x) { return unary("sign", x, SignOp{}); }

Tensor eq(const Tensor& a, const Tensor& b) { return compare<CmpKind::Eq>("eq", a, b); }
Tensor ne(const Tensor& a, const Tensor& b) { return compare<CmpKind::Ne>("ne", a, b); }
Tensor lt(const Tensor& a, const Tensor& b) { return compare<CmpKind::Lt>("lt", a, b); }
Tensor le(const Tensor& a, const Tensor& b) { return compare<CmpKind::Le>("le", a, b); }
Tensor gt(const Tensor& a, const Tensor& b) { return compare<CmpKind::Gt>("gt", a, b); }
Tensor ge(const Tensor& a, const Tensor& b) { return compare<CmpKind::Ge>("ge", a, b); }
Tensor eq(const Tensor& a, double b) { return eq(a, scalar_like(a, b)); }
Tensor ne(const Tensor& a, double b) { return ne(a, scalar_like(a, b)); }
Tensor lt(const Tensor& a, double b) { return lt(a, scalar_like(a, b)); }
Tensor le(const Tensor& a, double b) { return le(a, scalar_like(a, b)); }
Tensor gt(const Tensor& a, double b) { return gt(a, scalar_like(a, b)); }
Tensor ge(const Tensor& a, double b) { return ge(a, scalar_like(a, b)); }

Tensor where_cond(const Tensor& cond, const Tensor& on_true, const Tensor& on_false) {
    constexpr std::string_view name = "where_cond";
    require_same_device(name, cond, on_true);
    require_cpu(name, cond);
    require_binary(name, on_true, on_false);
    if (!is_int(cond.dtype())) throw_unsupported_dtype(name, cond.dtype());
    require_byte_sized(name, on_true);
    const Shape shape = broadcast_shapes(name, broadcast_shapes(name, cond.shape(), on_true.shape()), on_false.shape());
    const Tensor c = ne(cond, 0.0).broadcast_as(shape);
    const Tensor t = on_true.broadcast_as(shape), f = on_false.broadcast_as(shape);
    Tensor out = empty(shape, on_true.dtype());
    const auto plan = plan_rows<4>(shape, {&out.layout(), &c.layout(), &t.layout(), &f.layout()});
    const std::size_t size = dtype_size(out.dtype());
    std::byte* o = out.storage().mutable_data();
    const std::uint8_t* pc = reinterpret_cast<const std::uint8_t*>(c.storage().data());
    const std::byte* pt = t.storage().data();
    const std::byte* pf = f.storage().data();
    for_each_row(plan, [&](const std::array<std::size_t, 4>& off, const std::array<std::size_t, 4>& st,
                           std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            const bool take = pc[off[1] + i * st[1]] != 0;
            const std::byte* src = take ? pt + (off[2] + i * st[2]) * size : pf + (off[3] + i * st[3]) * size;
            std::memcpy(o + (off[0] + i) * size, src, size);
        }
    });
    return out;
}

}  // namespace tensor
