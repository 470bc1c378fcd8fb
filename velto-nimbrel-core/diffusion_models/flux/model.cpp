#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"

#include "velto-nimbrel-core/attention/backends/flash.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/attention_kernel.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/ops.hpp"

#include <fmt/format.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::diffusion_models::flux {

using tensor::DType;
using tensor::Tensor;
using velto_nimbrel_quant::matmul_cpu_f16;

namespace {

constexpr double kNormEps = 1e-6;

void move(layers::Linear& l, const tensor::Device& device) {
    l.weight = l.weight.to_device(device);
    if (l.bias) l.bias = l.bias->to_device(device);
}
void move(QueryKeyNorm& n, const tensor::Device& device) {
    n.query_norm.weight = n.query_norm.weight.to_device(device);
    n.key_norm.weight = n.key_norm.weight.to_device(device);
}
void move(FluxLayerNorm& n, const tensor::Device& device) { n.scale = n.scale.to_device(device); }
void move(FluxSelfAttention& a, const tensor::Device& device) {
    move(a.qkv, device);
    move(a.norm, device);
    move(a.proj, device);
}
void move(FluxMlp& m, const tensor::Device& device) {
    move(m.lin0, device);
    move(m.lin2, device);
}

// (B, L, 3·nh·hd) -> q, k, v of (B, nh, L, hd), q and k normalised.
QkvHeads split_heads(const Tensor& y, std::size_t num_heads, const QueryKeyNorm& norm) {
    if (y.rank() != 3) tensor::throw_rank_mismatch(3, y.shape());
    const auto [b, l, _] = y.dims3();
    const Tensor r = y.reshape({b, l, 3, num_heads, tensor::kInfer});
    const auto part = [&](std::size_t i) { return r.narrow(2, i, 1).squeeze(2).transpose(1, 2); };
    return {layers::rms_norm_forward(norm.query_norm, part(0)), layers::rms_norm_forward(norm.key_norm, part(1)),
            part(2).contiguous()};
}

Tensor gelu_tanh(const Tensor& x) { return tensor::gelu(x); }

// residual + gate · act(l(x)): one product with the rest in its epilogue
// where the BF16 kernel takes it, else the separate ops.
Tensor linear_then(const layers::Linear& l, const Tensor& x, bool gelu, const Tensor& gate = {},
                   const Tensor& residual = {}) {
    const tensor::LinearEpilogue e{.bias = l.bias.value_or(Tensor()), .gelu_tanh = gelu, .scale = gate, .residual = residual};
    if (Tensor y = tensor::linear_bf16_fused(x, l.weight, e); y.defined()) return y;
    Tensor y = l.forward(x);
    if (gelu) y = gelu_tanh(y);
    if (gate.defined()) y = gate * y;
    return residual.defined() ? residual + y : y;
}

// A new contiguous F32 tensor left uninitialised: every element is written.
Tensor uninitialised_f32(const tensor::Shape& shape) {
    return Tensor(tensor::Storage::allocate(DType::F32, shape.elem_count()), tensor::Layout(shape));
}

// x rounded to dt's precision (BF16, F16 or F32), as storing it would.
inline float round_to(float v, DType dt) {
    if (dt == DType::BF16) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if ((bits & 0x7fffffffu) > 0x7f800000u) return v;
        bits = (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    if (dt == DType::F16) return _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
    return v;
}

void round_to_f16(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT)));
    for (; i < n; ++i) x[i] = round_to(x[i], DType::F16);
}

// Row r of a (B, L, n) tensor with a dense last axis, as F32.
void load_row(const Tensor& t, std::size_t b, std::size_t l, std::size_t col, std::size_t n, float* out) {
    const std::size_t at = t.layout().start_offset() + b * t.strides()[0] + l * t.strides()[1] + col;
    if (t.dtype() == DType::F32) {
        std::memcpy(out, t.storage().as<float>() + at, n * sizeof(float));
        return;
    }
    const auto* p = reinterpret_cast<const std::uint16_t*>(t.storage().data()) + at;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bits = std::uint32_t{p[i]} << 16;
        std::memcpy(out + i, &bits, 4);
    }
}

bool row_readable(const Tensor& t) {
    return t.rank() == 3 && t.device().is_cpu() && (t.dtype() == DType::F32 || t.dtype() == DType::BF16) &&
           t.strides()[2] == 1;
}

// x · (1 + scale) + shift of the layer norm of x (B, L, h) in one pass,
// rounded as the separate ops round it; undefined when x or the
// modulation are not of a kind it reads.
Tensor modulated_layer_norm(const FluxLayerNorm& norm, const ModulationParams& m, const Tensor& x) {
    if (!row_readable(x) || !x.is_contiguous()) return Tensor();
    const auto [b, l, h] = x.dims3();
    const DType dt = x.dtype();
    const auto table = [&](const Tensor& t) {
        return t.device().is_cpu() && t.rank() == 3 && t.dim(0) == b && t.dim(1) == 1 && t.dim(2) == h;
    };
    if (!table(m.scale) || !table(m.shift) || norm.scale.elem_count() != h || h == 0) return Tensor();
    const auto scale = m.scale.to_dtype(DType::F32).contiguous().to_vec<float>();
    const auto shift = m.shift.to_dtype(DType::F32).contiguous().to_vec<float>();
    const auto weight = norm.scale.to_dtype(DType::F32).contiguous().to_vec<float>();
    Tensor out(tensor::Storage::allocate(dt, b * l * h), tensor::Layout(tensor::Shape{b, l, h}));
    std::byte* o = out.storage().mutable_data();
    runtime::parallel_pool().for_ranges(b * l, 16, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> row(h);
        for (std::size_t item = lo; item < hi; ++item) {
            const std::size_t bi = item / l;
            load_row(x, bi, item % l, 0, h, row.data());
            double sum = 0;
            for (std::size_t i = 0; i < h; ++i) sum += row[i];
            const float mean = static_cast<float>(sum / static_cast<double>(h));
            double var = 0;
            for (std::size_t i = 0; i < h; ++i) {
                const float d = row[i] - mean;
                var += static_cast<double>(d) * d;
            }
            const float rstd = 1.0f / std::sqrt(static_cast<float>(var / static_cast<double>(h)) + static_cast<float>(kNormEps));
            const float* sc = scale.data() + bi * h;
            const float* sh = shift.data() + bi * h;
            for (std::size_t i = 0; i < h; ++i) {
                const float n = round_to((row[i] - mean) * rstd * weight[i], dt);
                row[i] = round_to(round_to(n * round_to(sc[i] + 1.0f, dt), dt) + sh[i], dt);
            }
            if (dt == DType::F32) {
                std::memcpy(o + item * h * 4, row.data(), h * 4);
                continue;
            }
            auto* dst = reinterpret_cast<std::uint16_t*>(o) + item * h;
            for (std::size_t i = 0; i < h; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, &row[i], 4);
                dst[i] = static_cast<std::uint16_t>(bits >> 16);
            }
        }
    });
    return out;
}

Tensor norm_then_modulate(const FluxLayerNorm& norm, const ModulationParams& m, const Tensor& x) {
    if (Tensor y = modulated_layer_norm(norm, m, x); y.defined()) return y;
    return scale_shift(m, norm.forward(x));
}

// One stream's fused q, k, v projection output (B, L, ≥ 3·nh·hd) and its
// query and key norms.
struct HeadSource {
    Tensor y;
    const QueryKeyNorm* norm;
};

struct AttentionOperands {
    Tensor q, k, v;  // (B, nh, L, hd), F32
};

// The attention operands of the streams laid end to end along the
// sequence: q and k RMS-normalised and rotated by pe, everything rounded as
// the separate ops (norm, rotation, cast to F16) round it, in one pass and
// without the intermediate tensors. Undefined when the inputs are not of a
// kind it reads.
std::optional<AttentionOperands> attention_operands(const std::vector<HeadSource>& streams, std::size_t nh,
                                                    const Tensor& pe) {
    const DType dt = streams.front().y.dtype();
    const std::size_t b = streams.front().y.dim(0);
    std::size_t l = 0;
    for (const HeadSource& s : streams) {
        if (!row_readable(s.y) || s.y.dtype() != dt || s.y.dim(0) != b) return std::nullopt;
        l += s.y.dim(1);
    }
    const std::size_t hd = streams.front().norm->query_norm.weight.elem_count();
    if (hd == 0 || hd % 2) return std::nullopt;
    for (const HeadSource& s : streams)
        if (s.y.dim(2) != 3 * nh * hd) return std::nullopt;
    // pe (Bp, 1, L, hd/2, 2, 2) with Bp 1 or B.
    if (!pe.device().is_cpu() || pe.rank() != 6 || pe.dim(2) != l || pe.dim(3) != hd / 2 || (pe.dim(0) != 1 && pe.dim(0) != b))
        return std::nullopt;
    const Tensor pf = pe.to_dtype(DType::F32).contiguous();
    const float* pp = pf.storage().as<float>() + pf.layout().start_offset();
    const std::size_t pe_batch = pe.dim(0) == 1 ? 0 : l * hd * 2;
    std::vector<std::vector<float>> weights;
    for (const HeadSource& s : streams)
        for (const Tensor* w : {&s.norm->query_norm.weight, &s.norm->key_norm.weight}) {
            if (w->elem_count() != hd) return std::nullopt;
            weights.push_back(w->to_dtype(DType::F32).contiguous().to_vec<float>());
        }
    const float eps_q = static_cast<float>(streams.front().norm->query_norm.eps);
    const float eps_k = static_cast<float>(streams.front().norm->key_norm.eps);
    AttentionOperands out{uninitialised_f32({b, nh, l, hd}), uninitialised_f32({b, nh, l, hd}),
                          uninitialised_f32({b, nh, l, hd})};
    float* oq = out.q.storage().mutable_as<float>();
    float* ok = out.k.storage().mutable_as<float>();
    float* ov = out.v.storage().mutable_as<float>();
    runtime::parallel_pool().for_ranges(b * l, 8, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> row(3 * nh * hd), tmp(hd);
        for (std::size_t item = lo; item < hi; ++item) {
            const std::size_t bi = item / l, pos = item % l;
            std::size_t si = 0, local = pos;
            while (local >= streams[si].y.dim(1)) local -= streams[si++].y.dim(1);
            load_row(streams[si].y, bi, local, 0, 3 * nh * hd, row.data());
            const float* rot = pp + bi * pe_batch + pos * hd * 2;
            for (std::size_t h = 0; h < nh; ++h) {
                const std::size_t dst = ((bi * nh + h) * l + pos) * hd;
                for (std::size_t part = 0; part < 2; ++part) {
                    const float* x = row.data() + part * nh * hd + h * hd;
                    const float* w = weights[2 * si + part].data();
                    float sq = 0;
                    for (std::size_t i = 0; i < hd; ++i) sq += x[i] * x[i];
                    const float scale = 1.0f / std::sqrt(sq / static_cast<float>(hd) + (part ? eps_k : eps_q));
                    for (std::size_t i = 0; i < hd; ++i) tmp[i] = round_to(x[i] * scale * w[i], dt);
                    float* o = (part ? ok : oq) + dst;
                    for (std::size_t i = 0; i < hd / 2; ++i) {
                        const float x0 = tmp[2 * i], x1 = tmp[2 * i + 1];
                        const float* f = rot + 4 * i;
                        o[2 * i] = round_to(round_to(round_to(f[0], dt) * x0, dt) + round_to(round_to(f[1], dt) * x1, dt), dt);
                        o[2 * i + 1] =
                            round_to(round_to(round_to(f[2], dt) * x0, dt) + round_to(round_to(f[3], dt) * x1, dt), dt);
                    }
                    round_to_f16(o, hd);
                }
                float* v = ov + dst;
                std::memcpy(v, row.data() + 2 * nh * hd + h * hd, hd * sizeof(float));
                round_to_f16(v, hd);
            }
        }
    });
    return out;
}

// softmax(q·kᵀ / sqrt(hd))·v of F32 operands (B, nh, L, hd), heads merged:
// (B, L, nh·hd) in dtype.
Tensor attend(const Tensor& qf, const Tensor& kf, const Tensor& vf, DType dtype) {
    const auto [b, nh, l, hd] = qf.dims4();
    const std::size_t lk = kf.dim(2);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    if (detail::tiled_attention_available(hd) && vf.dim(2) == lk && kf.dim(1) == nh && vf.dim(1) == nh) {
        const Tensor out = uninitialised_f32({b, l, nh * hd});
        const auto data = [](const Tensor& t) { return t.storage().as<float>() + t.layout().start_offset(); };
        float* o = out.storage().mutable_as<float>();
        const float *qp = data(qf), *kp = data(kf), *vp = data(vf);
        for (std::size_t i = 0; i < b; ++i)
            detail::tiled_attention(qp + i * nh * l * hd, kp + i * nh * lk * hd, vp + i * nh * lk * hd,
                                    o + i * l * nh * hd, nh, l, lk, hd, static_cast<float>(scale));
        return out.to_dtype(dtype);
    }
    attention::AttentionParams params;
    params.score_scale = static_cast<float>(scale);
    const Tensor o = attention::backends::cpu_flash_attention(qf.transpose(1, 2), kf.transpose(1, 2), vf.transpose(1, 2), params);
    return o.transpose(1, 2).reshape({b, l, nh * hd}).to_dtype(dtype);
}

// Joint attention over the streams' projections, one after another along
// the sequence: (B, L, nh·hd).
Tensor joint_attention(const std::vector<HeadSource>& streams, std::size_t nh, const Tensor& pe) {
    if (pe.device().is_cpu() && streams.front().y.device().is_cpu())
        if (const auto ops = attention_operands(streams, nh, pe))
            return attend(ops->q, ops->k, ops->v, streams.front().y.dtype());
    std::vector<Tensor> q, k, v;
    for (const HeadSource& s : streams) {
        const QkvHeads h = split_heads(s.y, nh, *s.norm);
        q.push_back(h.q), k.push_back(h.k), v.push_back(h.v);
    }
    return flux_attention(tensor::cat(q, 2), tensor::cat(k, 2), tensor::cat(v, 2), pe);
}

}  // namespace

Tensor FluxLayerNorm::forward(const Tensor& x) const {
    return tensor::layer_norm(x, scale, Tensor(), static_cast<float>(kNormEps));
}
FluxLayerNorm flux_layer_norm_new(const ShardedWeights& vb, const FluxWidths& widths) {
    return {tensor::ones({widths.hidden}, vb.dtype(), vb.device())};
}

Tensor FluxVectorEmbedder::forward(const Tensor& x) const { return out_layer.forward(tensor::silu(in_layer.forward(x))); }
FluxVectorEmbedder flux_vector_embedder_new(std::size_t in_dim, const ShardedWeights& vb, const FluxWidths& widths) {
    return {layers::load_linear(in_dim, widths.hidden, vb.push_prefix("in_layer")),
            layers::load_linear(widths.hidden, widths.hidden, vb.push_prefix("out_layer"))};
}

Tensor timestep_embedding(const Tensor& t, DType dtype) {
    constexpr std::size_t half = kTimestepEmbeddingWidth / 2;
    const Tensor t1 = t * 1000.0;
    const Tensor freqs = tensor::exp(tensor::arange(0, half, 1, DType::F32) * (-std::log(10000.0) / half));
    const Tensor args = t1.to_dtype(DType::F32).unsqueeze(1) * freqs.unsqueeze(0);
    return tensor::cat({tensor::cos(args), tensor::sin(args)}, -1).to_dtype(dtype);
}

Tensor scale_shift(const ModulationParams& m, const Tensor& x) { return x * (m.scale + 1.0) + m.shift; }

std::vector<ModulationParams> Modulation::forward(const Tensor& vec) const {
    const Tensor v = lin.forward(tensor::silu(vec)).unsqueeze(1);
    const std::vector<Tensor> c = v.chunk(chunks, -1);
    if (c.size() != chunks) throw base::Error(fmt::format("unexpected len from chunk {}", c.size()));
    std::vector<ModulationParams> out;
    for (std::size_t i = 0; i + 2 < c.size(); i += 3) out.push_back({c[i], c[i + 1], c[i + 2]});
    return out;
}
Modulation modulation_new(std::size_t chunks, const ShardedWeights& vb, const FluxWidths& widths) {
    return {layers::load_linear(widths.hidden, chunks * widths.hidden, vb.push_prefix("lin")), chunks};
}

QueryKeyNorm query_key_norm_new(std::size_t head_dim, const ShardedWeights& vb) {
    return {{vb.push_prefix("query_norm").get_sharded_1d(head_dim, "scale", {}, vb.dtype()), kNormEps},
            {vb.push_prefix("key_norm").get_sharded_1d(head_dim, "scale", {}, vb.dtype()), kNormEps}};
}

QkvHeads FluxSelfAttention::qkv_forward(const Tensor& x) const {
    if (x.rank() != 3) tensor::throw_rank_mismatch(3, x.shape());
    return split_heads(qkv.forward(x), num_heads, norm);
}
FluxSelfAttention flux_self_attention_new(std::size_t num_heads, const ShardedWeights& vb, const FluxWidths& widths) {
    if (num_heads == 0) throw base::Error("num_attention_heads must be at least 1");
    const std::size_t h = widths.hidden;
    return {layers::load_linear(h, 3 * h, vb.push_prefix("qkv")), query_key_norm_new(h / num_heads, vb.push_prefix("norm")),
            layers::load_linear(h, h, vb.push_prefix("proj")), num_heads};
}

Tensor FluxMlp::forward(const Tensor& x) const { return lin2.forward(gelu_tanh(lin0.forward(x))); }
FluxMlp flux_mlp_new(const ShardedWeights& vb, const FluxWidths& widths) {
    return {layers::load_linear(widths.hidden, widths.mlp, vb.push_prefix("0")),
            layers::load_linear(widths.mlp, widths.hidden, vb.push_prefix("2"))};
}

Tensor FluxFinalLayer::forward(const Tensor& x, const Tensor& vec) const {
    const Tensor a = ada_ln_modulation.forward(tensor::silu(vec));
    const std::vector<Tensor> c = a.chunk(2, 1);
    const Tensor shift = c[0].unsqueeze(1), scale = c[1].unsqueeze(1);
    return linear.forward(norm_final.forward(x) * (scale + 1.0) + shift);
}
FluxFinalLayer flux_final_layer_new(std::size_t out_dim, const ShardedWeights& vb, const FluxWidths& widths) {
    const std::size_t h = widths.hidden;
    return {flux_layer_norm_new(vb.push_prefix("norm_final"), widths),
            layers::load_linear(h, out_dim, vb.push_prefix("linear")),
            layers::load_linear(h, 2 * h, vb.push_prefix("adaLN_modulation").push_prefix("1"))};
}

Tensor flux_apply_rope(const Tensor& x, const Tensor& freqs) {
    const auto [b, h, s, d] = x.dims4();
    const Tensor x5 = x.reshape({b, h, s, d / 2, 2});
    const Tensor f = freqs.dtype() == x.dtype() ? freqs : freqs.to_dtype(x.dtype());
    const Tensor g0 = f.narrow(-1, 0, 1).squeeze(-1), g1 = f.narrow(-1, 1, 1).squeeze(-1);
    return (g0 * x5.narrow(-1, 0, 1) + g1 * x5.narrow(-1, 1, 1)).reshape(x.shape());
}

Tensor flux_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& pe) {
    const Tensor qr = flux_apply_rope(q.contiguous(), pe);
    const Tensor kr = flux_apply_rope(k.contiguous(), pe);
    if (qr.device().is_cpu()) {
        // The products' operands in half precision, as matmul_cpu_f16 rounds
        // them; scores and their softmax stay in F32 inside a fused kernel,
        // with no score matrix.
        const auto operand = [](const Tensor& t) { return t.to_dtype(DType::F16).to_dtype(DType::F32).contiguous(); };
        return attend(operand(qr), operand(kr), operand(v), q.dtype());
    }
    const auto [b, nh, l, hd] = qr.dims4();
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    const Tensor q3 = qr.reshape({b * nh, l, hd});
    const Tensor k3 = kr.reshape({b * nh, kr.dim(2), hd});
    const Tensor v3 = v.contiguous().reshape({b * nh, v.dim(2), hd});
    const Tensor w = tensor::softmax_last_dim(matmul_cpu_f16(q3, k3.t()) * scale);
    const Tensor o = matmul_cpu_f16(w, v3).reshape({b, nh, l, hd});
    return o.transpose(1, 2).reshape({b, l, nh * hd});
}

Tensor FluxRopeEmbedder::forward(const Tensor& ids) const {
    const auto [b, l, n_axes] = ids.dims3();
    if (n_axes != axes_dim.size()) throw base::Error(fmt::format("expected {} position axes, got {}", axes_dim.size(), n_axes));
    const Tensor pos = ids.to_dtype(DType::F32);
    std::vector<Tensor> parts;
    for (std::size_t a = 0; a < axes_dim.size(); ++a) {
        const std::size_t w = axes_dim[a];
        std::vector<float> omega(w / 2);
        for (std::size_t i = 0; i < w / 2; ++i)
            omega[i] = static_cast<float>(1.0 / std::pow(theta, static_cast<double>(2 * i) / static_cast<double>(w)));
        const Tensor angle = pos.narrow(2, a, 1) * tensor::from_vector(omega, {1, 1, w / 2}, ids.device());
        const Tensor c = tensor::cos(angle), s = tensor::sin(angle);
        parts.push_back(tensor::stack({c, tensor::neg(s), s, c}, -1).reshape({b, l, w / 2, 2, 2}));
    }
    return tensor::cat(parts, 2).unsqueeze(1);
}

std::pair<Tensor, Tensor> FluxDoubleBlock::forward(const Tensor& img, const Tensor& txt, const Tensor& vec,
                                                   const Tensor& pe) const {
    const auto img_m = img_mod.forward(vec);
    const auto txt_m = txt_mod.forward(vec);
    const Tensor img_qkv = linear_then(img_attn.qkv, norm_then_modulate(img_norm1, img_m[0], img), false);
    const Tensor txt_qkv = linear_then(txt_attn.qkv, norm_then_modulate(txt_norm1, txt_m[0], txt), false);
    const Tensor a = joint_attention({{txt_qkv, &txt_attn.norm}, {img_qkv, &img_attn.norm}}, img_attn.num_heads, pe);
    const std::size_t lt = txt.dim(1);
    const Tensor txt_a = a.narrow(1, 0, lt), img_a = a.narrow(1, lt, a.dim(1) - lt);
    Tensor img2 = linear_then(img_attn.proj, img_a, false, img_m[0].gate, img);
    img2 = linear_then(img_mlp.lin2, linear_then(img_mlp.lin0, norm_then_modulate(img_norm2, img_m[1], img2), true), false,
                       img_m[1].gate, img2);
    Tensor txt2 = linear_then(txt_attn.proj, txt_a, false, txt_m[0].gate, txt);
    txt2 = linear_then(txt_mlp.lin2, linear_then(txt_mlp.lin0, norm_then_modulate(txt_norm2, txt_m[1], txt2), true), false,
                       txt_m[1].gate, txt2);
    return {img2, txt2};
}

void FluxDoubleBlock::to_device(const tensor::Device& device) {
    move(img_mod.lin, device);
    move(img_norm1, device);
    move(img_attn, device);
    move(img_norm2, device);
    move(img_mlp, device);
    move(txt_mod.lin, device);
    move(txt_norm1, device);
    move(txt_attn, device);
    move(txt_norm2, device);
    move(txt_mlp, device);
}

FluxDoubleBlock flux_double_block_new(std::size_t num_heads, const ShardedWeights& vb, const FluxWidths& widths) {
    FluxDoubleBlock b{
        .img_mod = modulation_new(6, vb.push_prefix("img_mod"), widths),
        .img_norm1 = flux_layer_norm_new(vb.push_prefix("img_norm1"), widths),
        .img_attn = flux_self_attention_new(num_heads, vb.push_prefix("img_attn"), widths),
        .img_norm2 = flux_layer_norm_new(vb.push_prefix("img_norm2"), widths),
        .img_mlp = flux_mlp_new(vb.push_prefix("img_mlp"), widths),
        .txt_mod = modulation_new(6, vb.push_prefix("txt_mod"), widths),
        .txt_norm1 = flux_layer_norm_new(vb.push_prefix("txt_norm1"), widths),
        .txt_attn = flux_self_attention_new(num_heads, vb.push_prefix("txt_attn"), widths),
        .txt_norm2 = flux_layer_norm_new(vb.push_prefix("txt_norm2"), widths),
        .txt_mlp = flux_mlp_new(vb.push_prefix("txt_mlp"), widths),
    };
    return b;
}

Tensor FluxSingleBlock::forward(const Tensor& x, const Tensor& vec, const Tensor& pe) const {
    const auto m = modulation.forward(vec);
    const Tensor h = linear_then(linear1, norm_then_modulate(pre_norm, m[0], x), false);
    const Tensor qkv = h.narrow(-1, 0, 3 * hidden);
    const Tensor mlp_in = h.narrow(-1, 3 * hidden, mlp);
    const Tensor a = joint_attention({{qkv, &norm}}, num_heads, pe);
    return linear_then(linear2, tensor::cat({a, gelu_tanh(mlp_in)}, 2), false, m[0].gate, x);
}

void FluxSingleBlock::to_device(const tensor::Device& device) {
    move(linear1, device);
    move(linear2, device);
    move(norm, device);
    move(pre_norm, device);
    move(modulation.lin, device);
}

FluxSingleBlock flux_single_block_new(std::size_t num_heads, const ShardedWeights& vb, const FluxWidths& widths) {
    if (num_heads == 0) throw base::Error("num_attention_heads must be at least 1");
    const std::size_t h = widths.hidden, m = widths.mlp;
    return FluxSingleBlock{
        .linear1 = layers::load_linear(h, 3 * h + m, vb.push_prefix("linear1")),
        .linear2 = layers::load_linear(h + m, h, vb.push_prefix("linear2")),
        .norm = query_key_norm_new(h / num_heads, vb.push_prefix("norm")),
        .pre_norm = flux_layer_norm_new(vb.push_prefix("pre_norm"), widths),
        .modulation = modulation_new(3, vb.push_prefix("modulation"), widths),
        .hidden = h,
        .mlp = m,
        .num_heads = num_heads,
    };
}

FluxTransformer::FluxTransformer(const FluxConfig& config, const ShardedWeights& vb, const tensor::Device& device,
                                 bool offload, const FluxWidths& widths)
    : offload_(offload), device_(device) {
    if (config.num_attention_heads == 0) throw base::Error("num_attention_heads must be at least 1");
    const std::size_t h = widths.hidden;
    const ShardedWeights on_device = vb.set_device(device);
    img_in_ = layers::load_linear(config.in_channels, h, on_device.push_prefix("img_in"));
    txt_in_ = layers::load_linear(config.joint_attention_dim, h, on_device.push_prefix("txt_in"));
    const ShardedWeights dbl = vb.push_prefix("double_blocks");
    for (std::size_t i = 0; i < config.num_layers; ++i)
        double_blocks_.push_back(flux_double_block_new(config.num_attention_heads, dbl.push_prefix_index(i), widths));
    const ShardedWeights sgl = vb.push_prefix("single_blocks");
    for (std::size_t i = 0; i < config.num_single_layers; ++i)
        single_blocks_.push_back(flux_single_block_new(config.num_attention_heads, sgl.push_prefix_index(i), widths));
    time_in_ = flux_vector_embedder_new(kTimestepEmbeddingWidth, on_device.push_prefix("time_in"), widths);
    vector_in_ = flux_vector_embedder_new(config.pooled_projection_dim, on_device.push_prefix("vector_in"), widths);
    if (config.guidance_embeds)
        guidance_in_ = flux_vector_embedder_new(kTimestepEmbeddingWidth, on_device.push_prefix("guidance_in"), widths);
    final_layer_ = flux_final_layer_new(config.in_channels, on_device.push_prefix("final_layer"), widths);
    pe_embedder_ = {h / config.num_attention_heads, 10000, widths.axes_dim};
}

Tensor FluxTransformer::forward(const FluxInputs& in) {
    if (in.img.rank() != 3) throw base::Error(fmt::format("unexpected shape for img {}", in.img.shape().to_string()));
    if (in.txt.rank() != 3) throw base::Error(fmt::format("unexpected shape for txt {}", in.txt.shape().to_string()));
    const Tensor ids = tensor::cat({in.txt_ids, in.img_ids}, 1);
    const Tensor pe = pe_embedder_.forward(ids);
    Tensor img = img_in_.forward(in.img);
    Tensor txt = txt_in_.forward(in.txt);
    const DType dt = img.dtype();
    Tensor vec = time_in_.forward(timestep_embedding(in.timesteps, dt));
    if (guidance_in_ && in.guidance) vec = vec + guidance_in_->forward(timestep_embedding(*in.guidance, dt));
    vec = vec + vector_in_.forward(in.y);
    for (FluxDoubleBlock& block : double_blocks_) {
        if (offload_) block.to_device(device_);
        std::tie(img, txt) = block.forward(img, txt, vec, pe);
        if (offload_) block.to_device(tensor::Device::cpu());
    }
    Tensor x = tensor::cat({txt, img}, 1);
    for (FluxSingleBlock& block : single_blocks_) {
        if (offload_) block.to_device(device_);
        x = block.forward(x, vec, pe);
        if (offload_) block.to_device(tensor::Device::cpu());
    }
    const std::size_t lt = txt.dim(1);
    x = x.narrow(1, lt, x.dim(1) - lt);
    return final_layer_.forward(x, vec);
}

}  // namespace velto_nimbrel_core::diffusion_models::flux
