// Norms, rotary embeddings, convolutions, pooling and up-sampling against
// naive loops.

#include "platform/tensor/tests/reference.hpp"

namespace tensor {
namespace {
using namespace tensor::testing;

const DType kFloatTypes[] = {DType::F32, DType::F16, DType::BF16};
const Variant kVariants[] = {Variant::Contiguous, Variant::Transposed, Variant::Narrowed};

std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> out{SimdLevel::Portable, SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) out.push_back(SimdLevel::Avx512);
    return out;
}

std::string label(DType dt, Variant v, const Shape& s, const std::string& extra = "") {
    return std::string(dtype_name(dt)) + " " + variant_name(v) + " " + s.to_string() + " " + extra;
}

TEST(Norms, RmsAndLayerNormOverTheLastAxis) {
    const Shape shapes[] = {{3, 8}, {2, 2, 33}, {1, 1}, {4, 257}};
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        for (DType dt : kFloatTypes)
            for (const auto& s : shapes)
                for (Variant v : kVariants) {
                    const std::size_t n = s.dims().back();
                    const auto xv = rounded(random_values(s.elem_count(), 1), dt);
                    const auto wv = rounded(random_values(n, 2), dt), bv = rounded(random_values(n, 3), dt);
                    const Tensor x = with_layout(xv, s, dt, v);
                    const Tensor w = from_vector(wv, {n}).to_dtype(dt), b = from_vector(bv, {n}).to_dtype(dt);
                    std::vector<double> rms(xv.size()), ln(xv.size());
                    for (std::size_t r = 0; r < xv.size() / n; ++r) {
                        double sq = 0, mean = 0, var = 0;
                        for (std::size_t i = 0; i < n; ++i) sq += xv[r * n + i] * xv[r * n + i], mean += xv[r * n + i] / n;
                        for (std::size_t i = 0; i < n; ++i) var += (xv[r * n + i] - mean) * (xv[r * n + i] - mean) / n;
                        for (std::size_t i = 0; i < n; ++i) {
                            rms[r * n + i] = xv[r * n + i] / std::sqrt(sq / n + 1e-5) * wv[i];
                            ln[r * n + i] = (xv[r * n + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i];
                        }
                    }
                    expect_near(host(rms_norm(x, w, 1e-5f)), rounded(rms, dt), tolerance(dt) * 8, label(dt, v, s, "rms"));
                    expect_near(host(layer_norm(x, w, b, 1e-5f)), rounded(ln, dt), tolerance(dt) * 8, label(dt, v, s, "ln"));
                }
    }
    // Without weight and bias, layer norm only normalises.
    const auto plain = host(layer_norm(from_vector<float>({1, 3}, {1, 2}), Tensor(), Tensor(), 0.0f));
    expect_near(plain, {-1, 1}, 1e-6, "plain layer norm");
    expect_error([] { rms_norm(zeros({2, 4}), zeros({3}), 1e-5f); }, "shape mismatch in rms-norm, lhs: [2, 4], rhs: [3]");
}

TEST(Norms, GroupAndBatchNorm) {
    for (DType dt : kFloatTypes)
        for (Variant v : kVariants) {
            const Shape s{2, 6, 3, 5};
            const auto xv = rounded(random_values(s.elem_count(), 4), dt);
            const auto wv = rounded(random_values(6, 5), dt), bv = rounded(random_values(6, 6), dt);
            const Tensor x = with_layout(xv, s, dt, v);
            const Tensor w = from_vector(wv, {6}).to_dtype(dt), b = from_vector(bv, {6}).to_dtype(dt);
            // group norm, 3 groups of 2 channels.
            std::vector<double> gn(xv.size());
            const std::size_t per = 2 * 15;
            for (std::size_t g = 0; g < 6; ++g) {
                double mean = 0, var = 0;
                for (std::size_t i = 0; i < per; ++i) mean += xv[g * per + i] / per;
                for (std::size_t i = 0; i < per; ++i) var += (xv[g * per + i] - mean) * (xv[g * per + i] - mean) / per;
                for (std::size_t i = 0; i < per; ++i) {
                    const std::size_t ch = (g % 3) * 2 + i / 15;
                    gn[g * per + i] = (xv[g * per + i] - mean) / std::sqrt(var + 1e-6) * wv[ch] + bv[ch];
                }
            }
            expect_near(host(group_norm(x, 3, w, b, 1e-6f)), rounded(gn, dt), tolerance(dt) * 8, label(dt, v, s, "gn"));
            // batch norm with running statistics.
            const auto mv = rounded(random_values(6, 7), dt), vv = rounded(random_values(6, 8, 0.5, 2), dt);
            std::vector<double> bn(xv.size());
            for (std::size_t i = 0; i < xv.size(); ++i) {
                const std::size_t ch = (i / 15) % 6;
                bn[i] = (xv[i] - mv[ch]) / std::sqrt(vv[ch] + 1e-5) * wv[ch] + bv[ch];
            }
            const Tensor got = batch_norm(x, from_vector(mv, {6}).to_dtype(dt), from_vector(vv, {6}).to_dtype(dt), w, b, 1e-5f);
            expect_near(host(got), rounded(bn, dt), tolerance(dt) * 8, label(dt, v, s, "bn"));
        }
    expect_error([] { group_norm(zeros({1, 6, 2}), 4, Tensor(), Tensor(), 1e-5f); }, "into 4 groups");
}

TEST(Rotary, HalfSplitInterleavedAndThdLayouts) {
    const std::size_t b = 2, h = 3, t = 5, d = 8, half = d / 2;
    for (DType dt : kFloatTypes)
        for (Variant v : kVariants)
            for (bool batched : {false, true}) {
                const Shape s{b, h, t, d};
                const auto xv = rounded(random_values(s.elem_count(), 9), dt);
                const Shape ts = batched ? Shape{b, t, half} : Shape{t, half};
                const auto cv = rounded(random_values(ts.elem_count(), 10, -1, 1), dt);
                const auto sv = rounded(random_values(ts.elem_count(), 11, -1, 1), dt);
                const Tensor x = with_layout(xv, s, dt, v);
                const Tensor c = with_layout(cv, ts, dt, v), sn = with_layout(sv, ts, dt, v);
                std::vector<double> half_want(xv.size()), int_want(xv.size()), thd_want(xv.size());
                for (std::size_t bi = 0; bi < b; ++bi)
                    for (std::size_t hi = 0; hi < h; ++hi)
                        for (std::size_t ti = 0; ti < t; ++ti) {
                            const std::size_t row = ((bi * h + hi) * t + ti) * d;
                            const std::size_t tab = ((batched ? bi * t : 0) + ti) * half;
                            for (std::size_t i = 0; i < half; ++i) {
                                const double co = cv[tab + i], si = sv[tab + i];
                                half_want[row + i] = xv[row + i] * co - xv[row + i + half] * si;
                                half_want[row + i + half] = xv[row + i] * si + xv[row + i + half] * co;
                                int_want[row + 2 * i] = xv[row + 2 * i] * co - xv[row + 2 * i + 1] * si;
                                int_want[row + 2 * i + 1] = xv[row + 2 * i] * si + xv[row + 2 * i + 1] * co;
                            }
                        }
                const double tol = tolerance(dt) * 8;
                expect_near(host(rope(x, c, sn)), rounded(half_want, dt), tol, label(dt, v, s, "rope"));
                expect_near(host(rope_i(x, c, sn)), rounded(int_want, dt), tol, label(dt, v, s, "rope_i"));
                // [b, t, h, d]: the same numbers with axes 1 and 2 swapped.
                const Tensor xt = x.transpose(1, 2);
                expect_near(host(rope_thd(xt, c, sn)), host(rope(x, c, sn).transpose(1, 2)), tol, label(dt, v, s, "thd"));
            }
    expect_error([] { rope(zeros({1, 1, 2, 6}), zeros({2, 2}), zeros({2, 2})); }, "shape mismatch in rotary-emb");
    expect_error([] { rope_i(zeros({1, 2, 6}), zeros({2, 3}), zeros({2, 3})); }, "unexpected rank, expected: 4");
}

// Naive 2-D convolution over host values.
std::vector<double> naive_conv2d(const std::vector<double>& x, const Shape& xs, const std::vector<double>& w,
                                 const Shape& ws, const std::vector<double>& bias, const Conv2dParams& p, Shape* out) {
    const std::size_t n = xs[0], cin = xs[1], h = xs[2], wd = xs[3];
    const std::size_t cout = ws[0], cin_g = ws[1], kh = ws[2], kw = ws[3], g = p.groups;
    const std::size_t oh = (h + 2 * p.padding[0] - p.dilation[0] * (kh - 1) - 1) / p.stride[0] + 1;
    const std::size_t ow = (wd + 2 * p.padding[1] - p.dilation[1] * (kw - 1) - 1) / p.stride[1] + 1;
    *out = Shape{n, cout, oh, ow};
    std::vector<double> y(out->elem_count());
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t co = 0; co < cout; ++co)
            for (std::size_t oy = 0; oy < oh; ++oy)
                for (std::size_t ox = 0; ox < ow; ++ox) {
                    double acc = bias.empty() ? 0 : bias[co];
                    const std::size_t gi = co / (cout / g);
                    for (std::size_t ci = 0; ci < cin_g; ++ci)
                        for (std::size_t ky = 0; ky < kh; ++ky)
                            for (std::size_t kx = 0; kx < kw; ++kx) {
                                const long iy = long(oy * p.stride[0] + ky * p.dilation[0]) - long(p.padding[0]);
                                const long ix = long(ox * p.stride[1] + kx * p.dilation[1]) - long(p.padding[1]);
                                if (iy < 0 || ix < 0 || iy >= long(h) || ix >= long(wd)) continue;
                                acc += x[((b * cin + gi * cin_g + ci) * h + iy) * wd + ix] *
                                       w[((co * cin_g + ci) * kh + ky) * kw + kx];
                            }
                    y[((b * cout + co) * oh + oy) * ow + ox] = acc;
                }
    return y;
}

// Naive transposed convolution: every input pixel scatters its kernel.
std::vector<double> naive_conv_transpose2d(const std::vector<double>& x, const Shape& xs, const std::vector<double>& w,
                                           const Shape& ws, const Conv2dParams& p, Shape* out) {
    const std::size_t n = xs[0], cin = xs[1], h = xs[2], wd = xs[3];
    const std::size_t cout_g = ws[1], kh = ws[2], kw = ws[3], g = p.groups, cin_g = cin / g, cout = cout_g * g;
    const std::size_t oh = (h - 1) * p.stride[0] - 2 * p.padding[0] + p.dilation[0] * (kh - 1) + p.output_padding[0] + 1;
    const std::size_t ow = (wd - 1) * p.stride[1] - 2 * p.padding[1] + p.dilation[1] * (kw - 1) + p.output_padding[1] + 1;
    *out = Shape{n, cout, oh, ow};
    std::vector<double> y(out->elem_count(), 0.0);
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t ci = 0; ci < cin; ++ci)
            for (std::size_t iy = 0; iy < h; ++iy)
                for (std::size_t ix = 0; ix < wd; ++ix)
                    for (std::size_t c = 0; c < cout_g; ++c)
                        for (std::size_t ky = 0; ky < kh; ++ky)
                            for (std::size_t kx = 0; kx < kw; ++kx) {
                                const long oy = long(iy * p.stride[0] + ky * p.dilation[0]) - long(p.padding[0]);
                                const long ox = long(ix * p.stride[1] + kx * p.dilation[1]) - long(p.padding[1]);
                                if (oy < 0 || ox < 0 || oy >= long(oh) || ox >= long(ow)) continue;
                                const std::size_t co = (ci / cin_g) * cout_g + c;
                                y[((b * cout + co) * oh + oy) * ow + ox] +=
                                    x[((b * cin + ci) * h + iy) * wd + ix] * w[((ci * cout_g + c) * kh + ky) * kw + kx];
                            }
    return y;
}

TEST(Convolution, Conv2dAndTransposedMatchNaiveLoops) {
    struct Case {
        Shape x, w;
        Conv2dParams p;
    };
    const Case cases[] = {
        {{1, 3, 6, 7}, {4, 3, 3, 3}, {}},
        {{2, 4, 7, 5}, {6, 2, 3, 2}, {{2, 1}, {1, 2}, {1, 2}, 2, {0, 0}}},
        {{1, 4, 5, 5}, {8, 4, 1, 1}, {}},
        {{2, 3, 4, 4}, {3, 1, 3, 3}, {{1, 1}, {1, 1}, {1, 1}, 3, {0, 0}}},  // depthwise
        {{1, 2, 9, 9}, {2, 2, 3, 3}, {{2, 2}, {0, 0}, {2, 2}, 1, {0, 0}}},
    };
    for (DType dt : kFloatTypes)
        for (const auto& c : cases)
            for (Variant v : kVariants) {
                const auto xv = rounded(random_values(c.x.elem_count(), 1), dt);
                const auto wv = rounded(random_values(c.w.elem_count(), 2), dt);
                const auto bv = rounded(random_values(c.w[0], 3), dt);
                Shape os;
                const auto want = naive_conv2d(xv, c.x, wv, c.w, bv, c.p, &os);
                const Tensor got = conv2d(with_layout(xv, c.x, dt, v), with_layout(wv, c.w, dt, v),
                                          from_vector(bv, {bv.size()}).to_dtype(dt), c.p);
                EXPECT_EQ(got.shape(), os);
                const double k = static_cast<double>(c.w[1] * c.w[2] * c.w[3]);
                expect_near(host(got), rounded(want, dt), tolerance(dt) * std::sqrt(k) * 4, label(dt, v, c.x, "conv2d"));
            }
    struct TCase {
        Shape x, w;
        Conv2dParams p;
    };
    const TCase tcases[] = {
        {{1, 3, 4, 5}, {3, 2, 3, 3}, {}},
        {{2, 4, 3, 3}, {4, 3, 3, 2}, {{2, 2}, {1, 0}, {1, 2}, 2, {1, 0}}},
        {{1, 2, 5, 5}, {2, 4, 4, 4}, {{2, 2}, {1, 1}, {1, 1}, 1, {0, 0}}},
    };
    for (DType dt : kFloatTypes)
        for (const auto& c : tcases)
            for (Variant v : kVariants) {
                const auto xv = rounded(random_values(c.x.elem_count(), 4), dt);
                const auto wv = rounded(random_values(c.w.elem_count(), 5), dt);
                Shape os;
                const auto want = naive_conv_transpose2d(xv, c.x, wv, c.w, c.p, &os);
                const Tensor got = conv_transpose2d(with_layout(xv, c.x, dt, v), with_layout(wv, c.w, dt, v), Tensor(), c.p);
                EXPECT_EQ(got.shape(), os);
                expect_near(host(got), rounded(want, dt), tolerance(dt) * 16, label(dt, v, c.x, "conv_transpose2d"));
            }
    expect_error([] { conv2d(zeros({1, 3, 4, 4}), zeros({2, 2, 3, 3}), Tensor()); }, "shape mismatch in conv2d");
    expect_error([] { conv2d(zeros({1, 3, 2, 2}), zeros({2, 3, 3, 3}), Tensor()); }, "shape mismatch in conv2d");
}

TEST(Convolution, Conv1dIsTheTwoDimensionalCaseOfHeightOne) {
    for (DType dt : kFloatTypes)
        for (Variant v : kVariants) {
            const Shape xs{2, 4, 11}, ws{6, 2, 3};
            const auto xv = rounded(random_values(xs.elem_count(), 6), dt);
            const auto wv = rounded(random_values(ws.elem_count(), 7), dt);
            const Conv1dParams p{2, 1, 2, 2, 0};
            Conv2dParams q;
            q.stride = {1, 2};
            q.padding = {0, 1};
            q.dilation = {1, 2};
            q.groups = 2;
            Shape os;
            const auto want = naive_conv2d(xv, {2, 4, 1, 11}, wv, {6, 2, 1, 3}, {}, q, &os);
            const Tensor got = conv1d(with_layout(xv, xs, dt, v), with_layout(wv, ws, dt, v), Tensor(), p);
            EXPECT_EQ(got.shape(), Shape({2, 6, os[3]}));
            expect_near(host(got), rounded(want, dt), tolerance(dt) * 8, label(dt, v, xs, "conv1d"));

            const Shape tws{4, 3, 3};
            const auto twv = rounded(random_values(tws.elem_count(), 8), dt);
            Conv2dParams tq;
            tq.stride = {1, 2};
            tq.padding = {0, 1};
            tq.output_padding = {0, 1};
            const auto twant = naive_conv_transpose2d(xv, {2, 4, 1, 11}, twv, {4, 3, 1, 3}, tq, &os);
            const Tensor tgot = conv_transpose1d(with_layout(xv, xs, dt, v), with_layout(twv, tws, dt, v), Tensor(),
                                                 Conv1dParams{2, 1, 1, 1, 1});
            EXPECT_EQ(tgot.shape(), Shape({2, 3, os[3]}));
            expect_near(host(tgot), rounded(twant, dt), tolerance(dt) * 8, label(dt, v, xs, "conv_transpose1d"));
        }
}

TEST(Pooling, AverageMaxNearestAndBilinear) {
    for (DType dt : kFloatTypes)
        for (Variant v : kVariants) {
            const Shape s{2, 3, 5, 7};
            const auto xv = rounded(random_values(s.elem_count(), 9), dt);
            const Tensor x = with_layout(xv, s, dt, v);
            auto at = [&](std::size_t pl, std::size_t y, std::size_t xx) { return xv[(pl * 5 + y) * 7 + xx]; };
            const std::size_t oh = 2, ow = 3;  // kernel 2x3, stride 2x2
            std::vector<double> avg, mx;
            for (std::size_t pl = 0; pl < 6; ++pl)
                for (std::size_t oy = 0; oy < oh; ++oy)
                    for (std::size_t ox = 0; ox < ow; ++ox) {
                        double s_ = 0, m = -INFINITY;
                        for (std::size_t ky = 0; ky < 2; ++ky)
                            for (std::size_t kx = 0; kx < 3; ++kx) {
                                s_ += at(pl, oy * 2 + ky, ox * 2 + kx);
                                m = std::max(m, at(pl, oy * 2 + ky, ox * 2 + kx));
                            }
                        avg.push_back(s_ / 6);
                        mx.push_back(m);
                    }
            expect_near(host(avg_pool2d(x, {2, 3}, {2, 2})), rounded(avg, dt), tolerance(dt) * 4, label(dt, v, s, "avg"));
            EXPECT_EQ(host(max_pool2d(x, {2, 3}, {2, 2})), mx) << label(dt, v, s, "max");

            // Nearest: source floor(dst * in / out).
            std::vector<double> near;
            for (std::size_t pl = 0; pl < 6; ++pl)
                for (std::size_t oy = 0; oy < 8; ++oy)
                    for (std::size_t ox = 0; ox < 3; ++ox) near.push_back(at(pl, oy * 5 / 8, ox * 7 / 3));
            EXPECT_EQ(host(upsample_nearest2d(x, 8, 3)), near) << label(dt, v, s, "nearest");

            for (bool align : {false, true}) {
                std::vector<double> bil;
                auto src = [&](std::size_t i, std::size_t in, std::size_t out) {
                    if (align) return out > 1 ? double(i) * (in - 1) / (out - 1) : 0.0;
                    return std::max(0.0, (i + 0.5) * double(in) / out - 0.5);
                };
                for (std::size_t pl = 0; pl < 6; ++pl)
                    for (std::size_t oy = 0; oy < 9; ++oy)
                        for (std::size_t ox = 0; ox < 4; ++ox) {
                            const double sy = src(oy, 5, 9), sx = src(ox, 7, 4);
                            const std::size_t y0 = std::min<std::size_t>(std::size_t(sy), 4), x0 = std::min<std::size_t>(std::size_t(sx), 6);
                            const std::size_t y1 = std::min<std::size_t>(y0 + 1, 4), x1 = std::min<std::size_t>(x0 + 1, 6);
                            const double ly = sy - y0, lx = sx - x0;
                            bil.push_back((at(pl, y0, x0) * (1 - lx) + at(pl, y0, x1) * lx) * (1 - ly) +
                                          (at(pl, y1, x0) * (1 - lx) + at(pl, y1, x1) * lx) * ly);
                        }
                expect_near(host(upsample_bilinear2d(x, 9, 4, align)), rounded(bil, dt), tolerance(dt) * 4,
                            label(dt, v, s, align ? "bilinear-align" : "bilinear"));
            }
        }
    expect_error([] { avg_pool2d(zeros({1, 1, 2, 2}), {3, 3}, {1, 1}); }, "avg_pool2d with kernel [3, 3]");
}

// The operations composed as a model writes them: causal attention.
TEST(Composition, CausalAttentionMatchesNaiveLoops) {
    const std::size_t b = 2, heads = 3, t = 5, d = 4, hidden = heads * d;
    const Tensor x = random_tensor({b, t, hidden}, DType::F32, 1);
    const Tensor wq = random_tensor({hidden, hidden}, DType::F32, 2), wk = random_tensor({hidden, hidden}, DType::F32, 3),
                 wv = random_tensor({hidden, hidden}, DType::F32, 4);
    auto [bb, tt, cc] = x.dims3();
    auto split_heads = [&](const Tensor& w) {
        return matmul(x, w.t()).reshape({bb, tt, heads, kInfer}).transpose(1, 2);  // [b, h, t, d]
    };
    const Tensor q = split_heads(wq), k = split_heads(wk), v = split_heads(wv);
    const Tensor pos = arange(0, double(t), 1, DType::I64);
    const Tensor mask = gt(pos.unsqueeze(0), pos.unsqueeze(1));  // [t, t], 1 above the diagonal
    Tensor scores = matmul(q, k.transpose(-2, -1)) * (1.0 / std::sqrt(double(d)));
    scores = where_cond(mask, full(-INFINITY, {1}), scores);
    const Tensor out = matmul(softmax_last_dim(scores), v).transpose(1, 2).reshape({bb, tt, cc});

    const auto xv = host(x), qw = host(wq), kw = host(wk), vw = host(wv);
    auto proj = [&](const std::vector<double>& w, std::size_t bi, std::size_t ti, std::size_t o) {
        double acc = 0;
        for (std::size_t i = 0; i < hidden; ++i) acc += xv[(bi * t + ti) * hidden + i] * w[o * hidden + i];
        return acc;
    };
    std::vector<double> want(b * t * hidden);
    for (std::size_t bi = 0; bi < b; ++bi)
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t i = 0; i < t; ++i) {
                std::vector<double> p(i + 1);
                double m = -INFINITY, z = 0;
                for (std::size_t j = 0; j <= i; ++j) {
                    double s_ = 0;
                    for (std::size_t e = 0; e < d; ++e) s_ += proj(qw, bi, i, h * d + e) * proj(kw, bi, j, h * d + e);
                    p[j] = s_ / std::sqrt(double(d));
                    m = std::max(m, p[j]);
                }
                for (auto& e : p) z += (e = std::exp(e - m));
                for (std::size_t e = 0; e < d; ++e) {
                    double acc = 0;
                    for (std::size_t j = 0; j <= i; ++j) acc += p[j] / z * proj(vw, bi, j, h * d + e);
                    want[(bi * t + i) * hidden + h * d + e] = acc;
                }
            }
    expect_near(host(out), want, 1e-4, "attention");
}

}  // namespace
}  // namespace tensor
