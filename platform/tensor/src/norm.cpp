// Softmax, normalisations and rotary embeddings over the last axis.

#include "platform/tensor/nn.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/simd_math.hpp"

namespace tensor {
namespace {
using namespace detail;

// ---- row kernels: portable, AVX2 and AVX-512 bodies ---------------------------

void softmax_row_portable(const float* x, float* y, std::size_t n, bool log) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, x[i]);
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float e = std::exp(x[i] - m);
        if (!log) y[i] = e;
        s += e;
    }
    if (log) {
        const float ls = std::log(s);
        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - m - ls;
    } else {
        const float inv = 1.0f / s;
        for (std::size_t i = 0; i < n; ++i) y[i] *= inv;
    }
}

float hmax256(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

void softmax_row_avx2(const float* x, float* y, std::size_t n, bool log) {
    std::size_t i = 0;
    __m256 vm = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 nan = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        vm = _mm256_max_ps(vm, v);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    float m = hmax256(vm);
    bool any_nan = _mm256_movemask_ps(nan) != 0;
    for (; i < n; ++i) {
        m = std::max(m, x[i]);
        any_nan |= std::isnan(x[i]);
    }
    // NaN inputs and all -inf rows give NaN rows, as the portable body does.
    if (any_nan || m == -std::numeric_limits<float>::infinity()) return softmax_row_portable(x, y, n, log);
    const __m256 vmax = _mm256_set1_ps(m);
    __m256 vs = _mm256_setzero_ps();
    i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = simd::exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        if (!log) _mm256_storeu_ps(y + i, e);
        vs = _mm256_add_ps(vs, e);
    }
    float s = simd::hsum8(vs);
    for (; i < n; ++i) {
        const float e = std::exp(x[i] - m);
        if (!log) y[i] = e;
        s += e;
    }
    if (log) {
        const float shift = m + std::log(s);
        for (i = 0; i < n; ++i) y[i] = x[i] - shift;
        return;
    }
    const __m256 inv = _mm256_set1_ps(1.0f / s);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), inv));
    for (; i < n; ++i) y[i] *= 1.0f / s;
}

PV_AVX512 void softmax_row_avx512(const float* x, float* y, std::size_t n, bool log) {
    std::size_t i = 0;
    __m512 vm = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __mmask16 nan = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        vm = _mm512_max_ps(vm, v);
        nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    }
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
        vm = _mm512_mask_max_ps(vm, mask, vm, v);
        nan |= _mm512_mask_cmp_ps_mask(mask, v, v, _CMP_UNORD_Q);
    }
    const float m = _mm512_reduce_max_ps(vm);
    if (nan != 0 || m == -std::numeric_limits<float>::infinity()) return softmax_row_portable(x, y, n, log);
    const __m512 vmax = _mm512_set1_ps(m);
    __m512 vs = _mm512_setzero_ps();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 e = simd::exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), vmax));
        if (!log) _mm512_storeu_ps(y + i, e);
        vs = _mm512_add_ps(vs, e);
    }
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 e = simd::exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + i), vmax));
        if (!log) _mm512_mask_storeu_ps(y + i, mask, e);
        vs = _mm512_mask_add_ps(vs, mask, vs, e);
    }
    const float s = _mm512_reduce_add_ps(vs);
    if (log) {
        const __m512 shift = _mm512_set1_ps(m + std::log(s));
        for (i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_sub_ps(_mm512_loadu_ps(x + i), shift));
        for (; i < n; ++i) y[i] = x[i] - (m + std::log(s));
        return;
    }
    const __m512 inv = _mm512_set1_ps(1.0f / s);
    for (i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_loadu_ps(y + i), inv));
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(y + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, y + i), inv));
    }
}

void softmax_row(const float* x, float* y, std::size_t n, bool log, SimdLevel level) {
    // A row of -inf (a fully masked attention row) stays NaN in every body,
    // as in torch.
    if (level == SimdLevel::Avx512) softmax_row_avx512(x, y, n, log);
    else if (level == SimdLevel::Avx2) softmax_row_avx2(x, y, n, log);
    else softmax_row_portable(x, y, n, log);
}

void rms_row_portable(const float* x, const float* w, float* y, std::size_t n, float eps) {
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    const float scale = 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * scale * w[i];
}

void rms_row_avx2(const float* x, const float* w, float* y, std::size_t n, float eps) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        acc0 = _mm256_fmadd_ps(a, a, acc0);
        acc1 = _mm256_fmadd_ps(b, b, acc1);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(x + i);
        acc0 = _mm256_fmadd_ps(a, a, acc0);
    }
    float s = simd::hsum8(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += x[i] * x[i];
    const float scale = 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
    const __m256 vs = _mm256_set1_ps(scale);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vs), _mm256_loadu_ps(w + i)));
    for (; i < n; ++i) y[i] = x[i] * scale * w[i];
}

PV_AVX512 void rms_row_avx512(const float* x, const float* w, float* y, std::size_t n, float eps) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 a = _mm512_loadu_ps(x + i), b = _mm512_loadu_ps(x + i + 16);
        acc0 = _mm512_fmadd_ps(a, a, acc0);
        acc1 = _mm512_fmadd_ps(b, b, acc1);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 a = _mm512_loadu_ps(x + i);
        acc0 = _mm512_fmadd_ps(a, a, acc0);
    }
    float s = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    for (; i < n; ++i) s += x[i] * x[i];
    const float scale = 1.0f / std::sqrt(s / static_cast<float>(n) + eps);
    const __m512 vs = _mm512_set1_ps(scale);
    for (i = 0; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_mul_ps(_mm512_loadu_ps(x + i), vs), _mm512_loadu_ps(w + i)));
    for (; i < n; ++i) y[i] = x[i] * scale * w[i];
}

void rms_row(const float* x, const float* w, float* y, std::size_t n, float eps, SimdLevel level) {
    if (level == SimdLevel::Avx512) rms_row_avx512(x, w, y, n, eps);
    else if (level == SimdLevel::Avx2) rms_row_avx2(x, w, y, n, eps);
    else rms_row_portable(x, w, y, n, eps);
}

void layer_norm_row(const float* x, const float* w, const float* b, float* y, std::size_t n, float eps) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    const float mean = static_cast<float>(s / static_cast<double>(n));
    double v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = x[i] - mean;
        v += static_cast<double>(d) * d;
    }
    const float rstd = 1.0f / std::sqrt(static_cast<float>(v / static_cast<double>(n)) + eps);
    for (std::size_t i = 0; i < n; ++i) {
        float r = (x[i] - mean) * rstd;
        if (w) r *= w[i];
        if (b) r += b[i];
        y[i] = r;
    }
}

// ---- front ends -------------------------------------------------------------

// Runs body(x_row, y_row) over the rows of the last axis of x in F32,
// returning the result in x's dtype. Other dtypes are widened and rounded
// back a row at a time, inside the loop, with no whole-tensor copies.
template <typename F>
Tensor map_last_rows(std::string_view op, const Tensor& x, F&& body) {
    require_cpu(op, x);
    require_float(op, x);
    if (x.rank() == 0) base::fail("{} of a rank-0 tensor", op);
    const std::size_t n = x.dims().back();
    const std::size_t rows = n == 0 ? 0 : x.elem_count() / n;
    if (x.dtype() == DType::F32) {
        const Tensor xf = x.contiguous();
        Tensor out = empty(x.shape(), DType::F32);
        const float* in = in_data<float>(xf);
        float* o = out_data<float>(out);
        parallel_for(rows, grain_for(n * 4), [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) body(in + r * n, o + r * n, n);
        });
        return out;
    }
    const Tensor xc = x.contiguous();
    const DType dt = x.dtype();
    const std::size_t width = dtype_size(dt);
    Tensor out = empty(x.shape(), dt);
    const auto* in = static_cast<const std::byte*>(xc.raw_data());
    std::byte* o = out.storage().mutable_data();
    parallel_for(rows, grain_for(n * 4), [&](std::size_t b, std::size_t e) {
        std::vector<float> xr(n), yr(n);
        for (std::size_t r = b; r < e; ++r) {
            to_f32(in + r * n * width, dt, xr.data(), n);
            body(xr.data(), yr.data(), n);
            from_f32(yr.data(), o + r * n * width, dt, n);
        }
    });
    return out;
}

Tensor vector_param(std::string_view op, const Tensor& x, const Tensor& p) {
    if (!p.defined()) return Tensor();
    require_same_device(op, x, p);
    require_cpu(op, p);
    if (p.elem_count() != x.dims().back() || p.rank() != 1) throw_shape_mismatch(op, x.shape(), p.shape());
    return contiguous_f32(p);
}

}  // namespace

Tensor softmax_last_dim(const Tensor& x) {
    const SimdLevel level = simd_level();
    return map_last_rows("softmax", x, [&](const float* in, float* out, std::size_t n) {
        softmax_row(in, out, n, false, level);
    });
}

Tensor log_softmax_last_dim(const Tensor& x) {
    const SimdLevel level = simd_level();
    return map_last_rows("log_softmax", x, [&](const float* in, float* out, std::size_t n) {
        softmax_row(in, out, n, true, level);
    });
}

Tensor softmax(const Tensor& x, int dim) {
    const std::size_t a = normalize_dim(dim, x.rank(), "softmax", x.shape());
    if (a == x.rank() - 1) return softmax_last_dim(x);
    return softmax_last_dim(x.transpose(static_cast<int>(a), -1)).transpose(static_cast<int>(a), -1).contiguous();
}

Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps) {
    constexpr std::string_view op = "rms-norm";
    if (x.rank() == 0) base::fail("{} of a rank-0 tensor", op);
    if (!weight.defined()) base::fail("{} needs a weight", op);
    const Tensor w = vector_param(op, x, weight);
    const float* wp = in_data<float>(w);
    const SimdLevel level = simd_level();
    return map_last_rows(op, x, [&](const float* in, float* out, std::size_t n) { rms_row(in, wp, out, n, eps, level); });
}

Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
    constexpr std::string_view op = "layer-norm";
    if (x.rank() == 0) base::fail("{} of a rank-0 tensor", op);
    const Tensor w = vector_param(op, x, weight), b = vector_param(op, x, bias);
    const float* wp = w.defined() ? in_data<float>(w) : nullptr;
    const float* bp = b.defined() ? in_data<float>(b) : nullptr;
    return map_last_rows(op, x, [&](const float* in, float* out, std::size_t n) {
        layer_norm_row(in, wp, bp, out, n, eps);
    });
}

namespace {

enum class RopeKind { Half, Interleaved };

// x viewed as [b, h, t, d] (bhtd) or [b, t, h, d].
Tensor rope_impl(std::string_view op, const Tensor& x, const Tensor& cos, const Tensor& sin, RopeKind kind, bool thd) {
    require_cpu(op, x);
    require_same_device(op, x, cos);
    require_same_device(op, x, sin);
    require_float(op, x);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    const auto dims_b = x.dims4();
    const std::size_t b = dims_b[0];
    const std::size_t d1 = dims_b[1];
    const std::size_t d2 = dims_b[2];
    const std::size_t d = dims_b[3];
    const std::size_t h = thd ? d2 : d1, t = thd ? d1 : d2;
    if (d % 2 != 0) base::fail("{} needs an even last axis, got {}", op, x.shape().to_string());
    const std::size_t half = d / 2;
    const Shape table2{t, half}, table3{b, t, half};
    for (const Tensor* c : {&cos, &sin})
        if (!(c->shape() == table2 || c->shape() == table3)) throw_shape_mismatch(op, x.shape(), c->shape());
    if (!(cos.shape() == sin.shape())) throw_shape_mismatch(op, cos.shape(), sin.shape());
    const bool batched = cos.rank() == 3;
    const Tensor xf = contiguous_f32(x), cf = contiguous_f32(cos), sf = contiguous_f32(sin);
    Tensor out = empty(x.shape(), DType::F32);
    const float* in = in_data<float>(xf);
    const float* cp = in_data<float>(cf);
    const float* sp = in_data<float>(sf);
    float* o = out_data<float>(out);
    const std::size_t rows = b * h * t;
    parallel_for(rows, grain_for(d * 2), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            // Row r in x's own order: (b, h, t) or (b, t, h).
            const std::size_t bi = r / (h * t);
            const std::size_t ti = thd ? (r / h) % t : r % t;
            const std::size_t table = ((batched ? bi * t : 0) + ti) * half;
            const float* c = cp + table;
            const float* s = sp + table;
            const float* xr = in + r * d;
            float* yr = o + r * d;
            if (kind == RopeKind::Half) {
                for (std::size_t i = 0; i < half; ++i) {
                    const float x1 = xr[i], x2 = xr[i + half];
                    yr[i] = x1 * c[i] - x2 * s[i];
                    yr[i + half] = x1 * s[i] + x2 * c[i];
                }
            } else {
                for (std::size_t i = 0; i < half; ++i) {
                    const float x1 = xr[2 * i], x2 = xr[2 * i + 1];
                    yr[2 * i] = x1 * c[i] - x2 * s[i];
                    yr[2 * i + 1] = x1 * s[i] + x2 * c[i];
                }
            }
        }
    });
    return x.dtype() == DType::F32 ? out : out.to_dtype(x.dtype());
}

}  // namespace

Tensor rope(const Tensor& x, const Tensor& cos, const Tensor& sin) {
    return rope_impl("rotary-emb", x, cos, sin, RopeKind::Half, false);
}
Tensor rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin) {
    return rope_impl("rotary-emb-int", x, cos, sin, RopeKind::Interleaved, false);
}
Tensor rope_thd(const Tensor& x, const Tensor& cos, const Tensor& sin) {
    return rope_impl("rotary-emb", x, cos, sin, RopeKind::Half, true);
}

}  // namespace tensor
