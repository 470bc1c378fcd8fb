// Convolutions (im2col and col2im around the matrix product), pooling,
// up-sampling, group norm and batch norm. Everything computes in F32.

#include "platform/tensor/nn.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/src/internal.hpp"

namespace tensor {
namespace {
using namespace detail;

// Output positions per im2col block: bounds the column buffer to about 64 MiB.
constexpr std::size_t kColumnBudget = std::size_t{16} << 20;  // floats

Tensor finish(const Tensor& out_f32, DType dtype) { return dtype == DType::F32 ? out_f32 : out_f32.to_dtype(dtype); }

void require_conv(std::string_view op, const Tensor& x, const Tensor& w, const Tensor& bias) {
    require_binary(op, x, w);
    require_float(op, x);
    if (bias.defined()) require_binary(op, x, bias);
}

std::size_t conv_out(std::size_t in, std::size_t k, std::size_t stride, std::size_t pad, std::size_t dil,
                     std::string_view op, const Shape& xs, const Shape& ws) {
    const std::size_t span = dil * (k - 1) + 1;
    if (stride == 0 || dil == 0 || in + 2 * pad < span) throw_shape_mismatch(op, xs, ws);
    return (in + 2 * pad - span) / stride + 1;
}

// The 2-D convolution on F32 contiguous x [n, cin, h, w] and w [cout, cin/g, kh, kw].
Tensor conv2d_f32(std::string_view op, const Tensor& x, const Tensor& w, const Conv2dParams& p) {
    const auto dims_n = x.dims4();
    const std::size_t n = dims_n[0];
    const std::size_t cin = dims_n[1];
    const std::size_t h = dims_n[2];
    const std::size_t wd = dims_n[3];
    const auto dims_cout = w.dims4();
    const std::size_t cout = dims_cout[0];
    const std::size_t cin_g = dims_cout[1];
    const std::size_t kh = dims_cout[2];
    const std::size_t kw = dims_cout[3];
    const std::size_t g = p.groups;
    if (g == 0 || cin % g != 0 || cout % g != 0 || cin / g != cin_g) throw_shape_mismatch(op, x.shape(), w.shape());
    const std::size_t oh = conv_out(h, kh, p.stride[0], p.padding[0], p.dilation[0], op, x.shape(), w.shape());
    const std::size_t ow = conv_out(wd, kw, p.stride[1], p.padding[1], p.dilation[1], op, x.shape(), w.shape());
    const std::size_t cout_g = cout / g, kdim = cin_g * kh * kw;
    Tensor out = empty(Shape{n, cout, oh, ow}, DType::F32);
    if (out.elem_count() == 0) return out;
    const float* xp = in_data<float>(x);
    float* op_ = out_data<float>(out);
    const Tensor wg = w.reshape(Shape{g, cout_g, kdim});
    // A 1x1 kernel with unit stride and no padding is a plain product.
    if (kh == 1 && kw == 1 && p.stride == std::array<std::size_t, 2>{1, 1} &&
        p.padding == std::array<std::size_t, 2>{0, 0}) {
        const Tensor xs = x.reshape(Shape{n, g, cin_g, h * wd});
        const Tensor r = matmul(wg, xs);  // [n, g, cout_g, h*w]
        std::memcpy(op_, in_data<float>(r), r.elem_count() * 4);
        return out;
    }
    const std::size_t rows_per_block = std::max<std::size_t>(1, std::min(oh, kColumnBudget / std::max<std::size_t>(1, kdim * ow * g)));
    for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t oy0 = 0; oy0 < oh; oy0 += rows_per_block) {
            const std::size_t rows = std::min(rows_per_block, oh - oy0), cols = rows * ow;
            Tensor col = empty(Shape{g, kdim, cols}, DType::F32);
            float* cp = out_data<float>(col);
            // Row (ci, ky, kx) of the column matrix holds the input pixels
            // that kernel tap meets at every output position.
            parallel_for(cin * kh * kw, grain_for(cols), [&](std::size_t lo, std::size_t hi) {
                for (std::size_t r = lo; r < hi; ++r) {
                    const std::size_t ci = r / (kh * kw), ky = (r / kw) % kh, kx = r % kw;
                    const float* plane = xp + (b * cin + ci) * h * wd;
                    float* dst = cp + r * cols;
                    for (std::size_t oy = 0; oy < rows; ++oy) {
                        const long iy = static_cast<long>((oy0 + oy) * p.stride[0] + ky * p.dilation[0]) -
                                        static_cast<long>(p.padding[0]);
                        float* d = dst + oy * ow;
                        if (iy < 0 || iy >= static_cast<long>(h)) {
                            std::fill(d, d + ow, 0.0f);
                            continue;
                        }
                        const float* srow = plane + static_cast<std::size_t>(iy) * wd;
                        for (std::size_t ox = 0; ox < ow; ++ox) {
                            const long ix = static_cast<long>(ox * p.stride[1] + kx * p.dilation[1]) -
                                            static_cast<long>(p.padding[1]);
                            d[ox] = (ix < 0 || ix >= static_cast<long>(wd)) ? 0.0f : srow[ix];
                        }
                    }
                }
            });
            const Tensor r = matmul(wg, col);  // [g, cout_g, cols]
            const float* rp = in_data<float>(r);
            for (std::size_t co = 0; co < cout; ++co)
                std::memcpy(op_ + ((b * cout + co) * oh + oy0) * ow, rp + co * cols, cols * 4);
        }
    }
    return out;
}

// Transposed 2-D convolution on F32 contiguous x [n, cin, h, w] and
// w [cin, cout/g, kh, kw].
Tensor conv_transpose2d_f32(std::string_view op, const Tensor& x, const Tensor& w, const Conv2dParams& p) {
    const auto dims_n = x.dims4();
    const std::size_t n = dims_n[0];
    const std::size_t cin = dims_n[1];
    const std::size_t h = dims_n[2];
    const std::size_t wd = dims_n[3];
    const auto dims_wcin = w.dims4();
    const std::size_t wcin = dims_wcin[0];
    const std::size_t cout_g = dims_wcin[1];
    const std::size_t kh = dims_wcin[2];
    const std::size_t kw = dims_wcin[3];
    const std::size_t g = p.groups;
    if (g == 0 || wcin != cin || cin % g != 0) throw_shape_mismatch(op, x.shape(), w.shape());
    const std::size_t cin_g = cin / g, cout = cout_g * g;
    auto out_size = [&](std::size_t in, std::size_t k, std::size_t i) -> std::size_t {
        const long v = static_cast<long>((in - 1) * p.stride[i] + p.dilation[i] * (k - 1) + p.output_padding[i] + 1) -
                       2 * static_cast<long>(p.padding[i]);
        if (in == 0 || v <= 0 || p.stride[i] == 0 || p.dilation[i] == 0) throw_shape_mismatch(op, x.shape(), w.shape());
        return static_cast<std::size_t>(v);
    };
    const std::size_t oh = out_size(h, kh, 0), ow = out_size(wd, kw, 1);
    Tensor out = empty_zeroed(Shape{n, cout, oh, ow}, DType::F32);
    float* op_ = out_data<float>(out);
    // cols[g] = W_g^T [cout_g*kh*kw, cin_g] x X_g [cin_g, h*w].
    const Tensor wt = w.reshape(Shape{g, cin_g, cout_g * kh * kw}).transpose(1, 2);
    for (std::size_t b = 0; b < n; ++b) {
        const Tensor xb = x.get(b).reshape(Shape{g, cin_g, h * wd});
        const Tensor cols = matmul(wt, xb);  // [g, cout_g*kh*kw, h*w]
        const float* cp = in_data<float>(cols);
        parallel_for(cout, 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t co = lo; co < hi; ++co) {
                float* plane = op_ + (b * cout + co) * oh * ow;
                for (std::size_t ky = 0; ky < kh; ++ky)
                    for (std::size_t kx = 0; kx < kw; ++kx) {
                        const float* src = cp + ((co * kh + ky) * kw + kx) * h * wd;
                        for (std::size_t iy = 0; iy < h; ++iy) {
                            const long oy = static_cast<long>(iy * p.stride[0] + ky * p.dilation[0]) -
                                            static_cast<long>(p.padding[0]);
                            if (oy < 0 || oy >= static_cast<long>(oh)) continue;
                            for (std::size_t ix = 0; ix < wd; ++ix) {
                                const long ox = static_cast<long>(ix * p.stride[1] + kx * p.dilation[1]) -
                                                static_cast<long>(p.padding[1]);
                                if (ox < 0 || ox >= static_cast<long>(ow)) continue;
                                plane[static_cast<std::size_t>(oy) * ow + static_cast<std::size_t>(ox)] += src[iy * wd + ix];
                            }
                        }
                    }
            }
        });
    }
    return out;
}

Tensor add_channel_bias(const Tensor& out, const Tensor& bias, std::string_view op) {
    if (!bias.defined()) return out;
    if (bias.rank() != 1 || bias.elem_count() != out.dims()[1]) throw_shape_mismatch(op, out.shape(), bias.shape());
    std::vector<std::size_t> bd(out.rank(), 1);
    bd[1] = bias.elem_count();
    return add(out, contiguous_f32(bias).reshape(Shape(bd)));
}

Conv2dParams as_2d(const Conv1dParams& p) {
    Conv2dParams q;
    q.stride = {1, p.stride};
    q.padding = {0, p.padding};
    q.dilation = {1, p.dilation};
    q.groups = p.groups;
    q.output_padding = {0, p.output_padding};
    return q;
}

}  // namespace

Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv2dParams& p) {
    constexpr std::string_view op = "conv2d";
    require_conv(op, x, w, bias);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    if (w.rank() != 4) throw_rank_mismatch(4, w.shape());
    const Tensor out = conv2d_f32(op, contiguous_f32(x), contiguous_f32(w), p);
    return finish(add_channel_bias(out, bias, op), x.dtype());
}

Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv1dParams& p) {
    constexpr std::string_view op = "conv1d";
    require_conv(op, x, w, bias);
    if (x.rank() != 3) throw_rank_mismatch(3, x.shape());
    if (w.rank() != 3) throw_rank_mismatch(3, w.shape());
    Tensor out;
    try {
        out = conv2d_f32(op, contiguous_f32(x).unsqueeze(2), contiguous_f32(w).unsqueeze(2), as_2d(p)).squeeze(2);
    } catch (const base::Error&) {
        throw_shape_mismatch(op, x.shape(), w.shape());
    }
    return finish(add_channel_bias(out, bias, op), x.dtype());
}

Tensor conv_transpose2d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv2dParams& p) {
    constexpr std::string_view op = "conv_transpose2d";
    require_conv(op, x, w, bias);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    if (w.rank() != 4) throw_rank_mismatch(4, w.shape());
    const Tensor out = conv_transpose2d_f32(op, contiguous_f32(x), contiguous_f32(w), p);
    return finish(add_channel_bias(out, bias, op), x.dtype());
}

Tensor conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv1dParams& p) {
    constexpr std::string_view op = "conv_transpose1d";
    require_conv(op, x, w, bias);
    if (x.rank() != 3) throw_rank_mismatch(3, x.shape());
    if (w.rank() != 3) throw_rank_mismatch(3, w.shape());
    Tensor out;
    try {
        out = conv_transpose2d_f32(op, contiguous_f32(x).unsqueeze(2), contiguous_f32(w).unsqueeze(2), as_2d(p))
                  .squeeze(2);
    } catch (const base::Error&) {
        throw_shape_mismatch(op, x.shape(), w.shape());
    }
    return finish(add_channel_bias(out, bias, op), x.dtype());
}

// ---- pooling and up-sampling ---------------------------------------------------

namespace {

template <bool kMax>
Tensor pool2d(std::string_view op, const Tensor& x, std::array<std::size_t, 2> k, std::array<std::size_t, 2> s) {
    require_cpu(op, x);
    require_float(op, x);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    const auto dims_n = x.dims4();
    const std::size_t n = dims_n[0];
    const std::size_t c = dims_n[1];
    const std::size_t h = dims_n[2];
    const std::size_t w = dims_n[3];
    if (k[0] == 0 || k[1] == 0 || s[0] == 0 || s[1] == 0 || k[0] > h || k[1] > w)
        base::fail("{} with kernel [{}, {}] and stride [{}, {}] over {}", op, k[0], k[1], s[0], s[1], x.shape().to_string());
    const std::size_t oh = (h - k[0]) / s[0] + 1, ow = (w - k[1]) / s[1] + 1;
    const Tensor xf = contiguous_f32(x);
    Tensor out = empty(Shape{n, c, oh, ow}, DType::F32);
    const float* in = in_data<float>(xf);
    float* o = out_data<float>(out);
    const float inv = 1.0f / static_cast<float>(k[0] * k[1]);
    parallel_for(n * c, grain_for(oh * ow * k[0] * k[1]), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t pl = lo; pl < hi; ++pl) {
            const float* src = in + pl * h * w;
            float* dst = o + pl * oh * ow;
            for (std::size_t oy = 0; oy < oh; ++oy)
                for (std::size_t ox = 0; ox < ow; ++ox) {
                    float acc = kMax ? -std::numeric_limits<float>::infinity() : 0.0f;
                    for (std::size_t ky = 0; ky < k[0]; ++ky)
                        for (std::size_t kx = 0; kx < k[1]; ++kx) {
                            const float v = src[(oy * s[0] + ky) * w + ox * s[1] + kx];
                            if constexpr (kMax) acc = (v > acc || std::isnan(v)) ? v : acc;
                            else acc += v;
                        }
                    dst[oy * ow + ox] = kMax ? acc : acc * inv;
                }
        }
    });
    return finish(out, x.dtype());
}

}  // namespace

Tensor avg_pool2d(const Tensor& x, std::array<std::size_t, 2> kernel, std::array<std::size_t, 2> stride) {
    return pool2d<false>("avg_pool2d", x, kernel, stride);
}
Tensor max_pool2d(const Tensor& x, std::array<std::size_t, 2> kernel, std::array<std::size_t, 2> stride) {
    return pool2d<true>("max_pool2d", x, kernel, stride);
}

Tensor upsample_nearest2d(const Tensor& x, std::size_t out_h, std::size_t out_w) {
    constexpr std::string_view op = "upsample_nearest2d";
    require_cpu(op, x);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    const auto dims_n = x.dims4();
    const std::size_t n = dims_n[0];
    const std::size_t c = dims_n[1];
    const std::size_t h = dims_n[2];
    const std::size_t w = dims_n[3];
    if ((h == 0 || w == 0) && out_h * out_w > 0) base::fail("{} of an empty image {}", op, x.shape().to_string());
    // Source index floor(dst * in / out) in single precision, as torch does.
    std::vector<std::size_t> ys(out_h), xs(out_w);
    const float sy = out_h ? static_cast<float>(h) / static_cast<float>(out_h) : 0.0f;
    const float sx = out_w ? static_cast<float>(w) / static_cast<float>(out_w) : 0.0f;
    for (std::size_t i = 0; i < out_h; ++i)
        ys[i] = std::min(static_cast<std::size_t>(std::floor(static_cast<float>(i) * sy)), h - 1);
    for (std::size_t i = 0; i < out_w; ++i)
        xs[i] = std::min(static_cast<std::size_t>(std::floor(static_cast<float>(i) * sx)), w - 1);
    const Tensor xc = x.contiguous();
    Tensor out = empty(Shape{n, c, out_h, out_w}, x.dtype());
    require_byte_sized(op, x);
    const std::size_t es = dtype_size(x.dtype());
    const std::byte* in = xc.storage().data() + xc.layout().start_offset() * es;
    std::byte* o = out.storage().mutable_data();
    parallel_for(n * c * out_h, grain_for(out_w), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const std::size_t pl = r / out_h, oy = r % out_h;
            const std::byte* src = in + (pl * h + ys[oy]) * w * es;
            std::byte* dst = o + r * out_w * es;
            for (std::size_t ox = 0; ox < out_w; ++ox) std::memcpy(dst + ox * es, src + xs[ox] * es, es);
        }
    });
    return out;
}

Tensor upsample_bilinear2d(const Tensor& x, std::size_t out_h, std::size_t out_w, bool align_corners) {
    constexpr std::string_view op = "upsample_bilinear2d";
    require_cpu(op, x);
    require_float(op, x);
    if (x.rank() != 4) throw_rank_mismatch(4, x.shape());
    const auto dims_n = x.dims4();
    const std::size_t n = dims_n[0];
    const std::size_t c = dims_n[1];
    const std::size_t h = dims_n[2];
    const std::size_t w = dims_n[3];
    if ((h == 0 || w == 0) && out_h * out_w > 0) base::fail("{} of an empty image {}", op, x.shape().to_string());
    struct Tap {
        std::size_t i0, i1;
        float l1;
    };
    auto taps = [&](std::size_t in, std::size_t out) {
        std::vector<Tap> t(out);
        for (std::size_t i = 0; i < out; ++i) {
            float src;
            if (align_corners) {
                const float scale = out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.0f;
                src = scale * static_cast<float>(i);
            } else {
                const float scale = static_cast<float>(in) / static_cast<float>(out);
                src = std::max(0.0f, scale * (static_cast<float>(i) + 0.5f) - 0.5f);
            }
            const std::size_t i0 = std::min(static_cast<std::size_t>(src), in - 1);
            const std::size_t i1 = std::min(i0 + 1, in - 1);
            t[i] = {i0, i1, src - static_cast<float>(i0)};
        }
        return t;
    };
    const auto ty = taps(h, out_h), tx = taps(w, out_w);
    const Tensor xf = contiguous_f32(x);
    Tensor out = empty(Shape{n, c, out_h, out_w}, DType::F32);
    const float* in = in_data<float>(xf);
    float* o = out_data<float>(out);
    parallel_for(n * c * out_h, grain_for(out_w * 4), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const std::size_t pl = r / out_h, oy = r % out_h;
            const Tap& a = ty[oy];
            const float* r0 = in + (pl * h + a.i0) * w;
            const float* r1 = in + (pl * h + a.i1) * w;
            float* dst = o + r * out_w;
            for (std::size_t ox = 0; ox < out_w; ++ox) {
                const Tap& b = tx[ox];
                const float top = r0[b.i0] * (1 - b.l1) + r0[b.i1] * b.l1;
                const float bot = r1[b.i0] * (1 - b.l1) + r1[b.i1] * b.l1;
                dst[ox] = top * (1 - a.l1) + bot * a.l1;
            }
        }
    });
    return finish(out, x.dtype());
}

// ---- group and batch norm -------------------------------------------------------

Tensor group_norm(const Tensor& x, std::size_t groups, const Tensor& weight, const Tensor& bias, float eps) {
    constexpr std::string_view op = "group_norm";
    require_cpu(op, x);
    require_float(op, x);
    if (x.rank() < 2) throw_rank_mismatch(3, x.shape());
    const std::size_t n = x.dims()[0], c = x.dims()[1];
    if (groups == 0 || c % groups != 0) base::fail("{} of {} channels into {} groups", op, c, groups);
    for (const Tensor* p : {&weight, &bias})
        if (p->defined() && (p->rank() != 1 || p->elem_count() != c)) throw_shape_mismatch(op, x.shape(), p->shape());
    const std::size_t spatial = c == 0 || n == 0 ? 0 : x.elem_count() / (n * c);
    const std::size_t cg = c / groups, count = cg * spatial;
    const Tensor xf = contiguous_f32(x);
    const Tensor wf = weight.defined() ? contiguous_f32(weight) : Tensor();
    const Tensor bf = bias.defined() ? contiguous_f32(bias) : Tensor();
    const float* wp = wf.defined() ? in_data<float>(wf) : nullptr;
    const float* bp = bf.defined() ? in_data<float>(bf) : nullptr;
    Tensor out = empty(x.shape(), DType::F32);
    const float* in = in_data<float>(xf);
    float* o = out_data<float>(out);
    parallel_for(n * groups, grain_for(count * 3), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t gi = lo; gi < hi; ++gi) {
            const float* src = in + gi * count;
            float* dst = o + gi * count;
            double s = 0;
            for (std::size_t i = 0; i < count; ++i) s += src[i];
            const double mean = s / static_cast<double>(count);
            double v = 0;
            for (std::size_t i = 0; i < count; ++i) v += (src[i] - mean) * (src[i] - mean);
            const float rstd = static_cast<float>(1.0 / std::sqrt(v / static_cast<double>(count) + eps));
            const float m = static_cast<float>(mean);
            for (std::size_t ci = 0; ci < cg; ++ci) {
                const std::size_t ch = (gi % groups) * cg + ci;
                const float wv = wp ? wp[ch] : 1.0f, bv = bp ? bp[ch] : 0.0f;
                for (std::size_t i = 0; i < spatial; ++i) {
                    const std::size_t k = ci * spatial + i;
                    dst[k] = (src[k] - m) * rstd * wv + bv;
                }
            }
        }
    });
    return finish(out, x.dtype());
}

Tensor batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var, const Tensor& weight,
                  const Tensor& bias, float eps) {
    constexpr std::string_view op = "batch_norm";
    require_cpu(op, x);
    require_float(op, x);
    if (x.rank() < 2) throw_rank_mismatch(3, x.shape());
    const std::size_t c = x.dims()[1];
    for (const Tensor* p : {&running_mean, &running_var, &weight, &bias})
        if (p->defined() && (p->rank() != 1 || p->elem_count() != c)) throw_shape_mismatch(op, x.shape(), p->shape());
    if (!running_mean.defined() || !running_var.defined()) base::fail("{} needs running statistics", op);
    std::vector<std::size_t> bd(x.rank(), 1);
    bd[1] = c;
    const Shape bs(bd);
    // scale = w / sqrt(var + eps), shift = b - mean * scale, one pass over x.
    Tensor scale = recip(sqrt(add(contiguous_f32(running_var), static_cast<double>(eps))));
    if (weight.defined()) scale = mul(scale, contiguous_f32(weight));
    Tensor shift = neg(mul(contiguous_f32(running_mean), scale));
    if (bias.defined()) shift = add(shift, contiguous_f32(bias));
    const Tensor out = add(mul(contiguous_f32(x), scale.reshape(bs)), shift.reshape(bs));
    return finish(out, x.dtype());
}

}  // namespace tensor
