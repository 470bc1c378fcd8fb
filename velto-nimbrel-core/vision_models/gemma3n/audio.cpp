#include "velto-nimbrel-core/vision_models/gemma3n/audio.hpp"

#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/relative_shift.hpp"
#include "velto-nimbrel-quant/linear.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/nn.hpp"
#include "platform/tensor/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

Tensor f32(const Tensor& t) { return t.dtype() == DType::F32 ? t : t.to_dtype(DType::F32); }
Tensor as(const Tensor& t, DType d) { return t.dtype() == d ? t : t.to_dtype(d); }

std::string bracketed(const std::vector<std::size_t>& v) {
    std::string out;
    for (std::size_t x : v) out += (out.empty() ? "" : ", ") + std::to_string(x);
    return "[" + out + "]";
}

Tensor rms(const layers::RmsNorm& n, const Tensor& x) { return layers::rms_norm_forward(n, x.contiguous()); }

layers::RmsNorm norm_at(const ShardedWeights& vb, std::size_t size, double eps) {
    return layers::load_rms_norm_optional_scale(size, eps, true, vb);
}

QuantMethodHandle linear(std::size_t in, std::size_t out, const ShardedWeights& vb) {
    return velto_nimbrel_quant::quantized_linear_no_bias(in, out, std::nullopt, vb);
}

// Pads axis 1 with `before` and `after` zero frames (any trailing axes).
Tensor pad_frames(const Tensor& x, std::size_t before, std::size_t after) {
    if (before == 0 && after == 0) return x;
    return tensor::pad_with_zeros(x, 1, before, after);
}

ConformerFfw load_conformer_ffw(const Gemma3nAudioConfig& c, const ShardedWeights& vb) {
    const std::size_t h = c.hidden_size;
    ConformerFfw f;
    f.pre_layer_norm = norm_at(vb.push_prefix("pre_layer_norm"), h, c.rms_norm_eps);
    f.ffw_layer_1 = linear(h, 4 * h, vb.push_prefix("ffw_layer_1"));
    f.ffw_layer_2 = linear(4 * h, h, vb.push_prefix("ffw_layer_2"));
    f.post_layer_norm = norm_at(vb.push_prefix("post_layer_norm"), h, c.rms_norm_eps);
    f.residual_weight = c.conf_residual_weight;
    return f;
}

ConformerAttn load_attn(const Gemma3nAudioConfig& c, const ShardedWeights& vb) {
    ConformerAttn a;
    const std::size_t h = c.hidden_size;
    if (c.conf_num_attention_heads == 0) throw base::Error("conf_num_attention_heads must be at least 1, got 0");
    if (c.conf_attention_chunk_size == 0) throw base::Error("conf_attention_chunk_size must be at least 1, got 0");
    a.num_heads = c.conf_num_attention_heads;
    a.head_dim = h / a.num_heads;
    a.chunk_size = c.conf_attention_chunk_size;
    a.max_past_horizon = c.conf_attention_context_left > 0 ? c.conf_attention_context_left - 1 : 0;
    a.max_future_horizon = c.conf_attention_context_right;
    a.context_size = a.chunk_size + a.max_past_horizon + a.max_future_horizon;

    RelativePositionEmbedding& r = a.relative_position_embedding;
    r.pos_proj = linear(h, a.num_heads * a.head_dim, vb.push_prefix("relative_position_embedding").push_prefix("pos_proj"));
    const std::size_t n = h / 2;
    const float increment = -9.2103405f / std::max(static_cast<float>(n) - 1.0f, 1.0f);
    std::vector<float> inv(n);
    for (std::size_t i = 0; i < n; ++i) inv[i] = std::exp(static_cast<float>(i) * increment) * 1.0f;
    r.inv_timescales = tensor::from_vector(inv, Shape{1, 1, n}, vb.device());
    std::vector<std::int64_t> pos;
    for (std::int64_t p = static_cast<std::int64_t>(a.max_past_horizon); p >= -static_cast<std::int64_t>(a.max_future_horizon); --p)
        pos.push_back(p);
    r.pos_indices = tensor::from_vector(pos, Shape{1, pos.size()}, vb.device());
    r.num_heads = a.num_heads;
    r.head_dim = a.head_dim;

    a.per_dim_scale = vb.get_sharded_1d(a.head_dim, "per_dim_scale", velto_nimbrel_quant::ShardSpec{}, vb.dtype());
    a.q_proj = linear(h, a.num_heads * a.head_dim, vb.push_prefix("q_proj"));
    a.k_proj = linear(h, a.num_heads * a.head_dim, vb.push_prefix("k_proj"));
    a.v_proj = linear(h, a.num_heads * a.head_dim, vb.push_prefix("v_proj"));
    a.q_scale = std::pow(static_cast<double>(a.head_dim), -0.5) * 1.4426950408889634;
    std::vector<std::uint8_t> band(a.chunk_size * a.context_size, 0);
    for (std::size_t row = 0; row < a.chunk_size; ++row)
        for (std::size_t m = 0; m < a.context_size; ++m)
            band[row * a.context_size + m] = m >= row && m <= row + a.max_past_horizon + a.max_future_horizon;
    a.local_causal_valid_mask = tensor::from_vector(band, Shape{a.chunk_size, a.context_size}, vb.device());
    a.invalid_logits_tensor =
        tensor::full(static_cast<float>(c.conf_attention_invalid_logits_value), Shape{}, DType::F32, vb.device());
    const Tensor s = f32(a.per_dim_scale);
    a.per_dim_scale_softplus = tensor::log(tensor::exp(s) + tensor::ones_like(s));
    a.logit_cap = c.conf_attention_logit_cap;
    return a;
}

ConformerBlock load_conformer_block(const ShardedWeights& vb, const Gemma3nAudioConfig& c) {
    const std::size_t h = c.hidden_size;
    ConformerBlock b;
    b.ffw_layer_start = load_conformer_ffw(c, vb.push_prefix("ffw_layer_start"));
    const ShardedWeights at = vb.push_prefix("attention");
    b.pre_attn_norm = norm_at(at.push_prefix("pre_attn_norm"), h, c.rms_norm_eps);
    b.attn = load_attn(c, at.push_prefix("attn"));
    b.post = linear(h, h, at.push_prefix("post"));
    b.post_norm = norm_at(at.push_prefix("post_norm"), h, c.rms_norm_eps);
    b.hidden_size = h;
    const ShardedWeights lc = vb.push_prefix("lconv1d");
    ConformerLconv1d& l = b.lconv1d;
    l.pre_layer_norm = norm_at(lc.push_prefix("pre_layer_norm"), h, c.rms_norm_eps);
    l.linear_start = linear(h, 2 * h, lc.push_prefix("linear_start"));
    const std::size_t k = c.conf_conv_kernel_size;
    l.depthwise_conv1d.weight = lc.push_prefix("depthwise_conv1d")
                                    .get_sharded_3d(h, 1, k, "weight", velto_nimbrel_quant::ShardSpec{}, DType::F32);
    l.depthwise_conv1d.params.groups = h;
    l.conv_norm = norm_at(lc.push_prefix("conv_norm"), h, c.rms_norm_eps);
    l.linear_end = linear(h, h, lc.push_prefix("linear_end"));
    l.causal_padding = k > 0 ? k - 1 : 0;
    b.ffw_layer_end = load_conformer_ffw(c, vb.push_prefix("ffw_layer_end"));
    b.norm = norm_at(vb.push_prefix("norm"), h, c.rms_norm_eps);
    return b;
}

}  // namespace

// ---- sub-sampling

Tensor SubsampleConvNorm::forward(const Tensor& x) const {
    std::vector<std::size_t> expected = feature_dims;
    expected.push_back(num_channels);
    const std::vector<std::size_t> suffix(x.shape().dims().begin() + std::min<std::size_t>(2, x.rank()),
                                          x.shape().dims().end());
    if (suffix != expected)
        throw base::Error("Input tensor shape suffix " + bracketed(suffix) + " does not match expected suffix " +
                          bracketed(expected));
    const Tensor xf = f32(x);
    const auto [b, t, f, c] = xf.dims4();
    (void)b;
    const Tensor s1 = tensor::cumsum(tensor::sum(xf, {3, 2}, true), 1);
    std::vector<float> counts(t);
    for (std::size_t i = 0; i < t; ++i) counts[i] = static_cast<float>((i + 1) * f * c);
    const Tensor n = tensor::from_vector(counts, Shape{1, t, 1, 1}, x.device());
    const Tensor mu = s1 / n;
    const Tensor d = xf - mu;
    const Tensor var = tensor::cumsum(tensor::sum(tensor::sqr(d), {3, 2}, true), 1) / n;
    const Tensor eps_t = tensor::full(static_cast<float>(eps), Shape{1}, DType::F32, x.device());
    const Tensor y = d * tensor::sqrt(tensor::recip(var + eps_t)) * f32(weight).reshape(Shape{1, 1, 1, c});
    return as(y, x.dtype());
}

Tensor SubsampleConvBlock::forward(const Tensor& x) const {
    Tensor y = tensor::pad_with_zeros(x, 3, padding[0], padding[1]);
    y = tensor::pad_with_zeros(y, 2, padding[2], padding[3]);
    y = velto_nimbrel_quant::conv2d_forward_cpu_f32(conv, y).permute({0, 2, 3, 1});
    return tensor::relu(norm.forward(y).permute({0, 3, 1, 2}));
}

// ---- conformer

Tensor ConformerFfw::forward(const Tensor& x) const {
    Tensor h = ffw_layer_1->forward_with_act_cast(rms(pre_layer_norm, x));
    h = rms(post_layer_norm, ffw_layer_2->forward_with_act_cast(tensor::silu(h)));
    return x + h * residual_weight;
}

Tensor ConformerLconv1d::forward(const Tensor& x) const {
    const std::size_t c = x.dim(2);
    Tensor h = linear_start->forward_with_act_cast(rms(pre_layer_norm, x));
    h = h.narrow(2, 0, c) * tensor::sigmoid(h.narrow(2, c, c));
    h = tensor::pad_with_zeros(h.transpose(1, 2).contiguous(), 2, causal_padding, 0);
    h = velto_nimbrel_quant::conv_forward_cpu_f32(depthwise_conv1d, h).transpose(1, 2);
    h = tensor::silu(rms(conv_norm, h));
    return x + linear_end->forward_with_act_cast(h);
}

Tensor split_into_query_blocks(const Tensor& x, std::size_t chunk) {
    if (x.rank() < 2) throw base::Error("query blocks need at least two axes, got " + std::to_string(x.rank()));
    const std::size_t t = x.dim(1), u = (t + chunk - 1) / chunk;
    const Tensor y = pad_frames(x, 0, u * chunk - t);
    std::vector<std::size_t> dims = y.shape().dims();
    dims[1] = chunk;
    dims.insert(dims.begin() + 1, u);
    return y.reshape(Shape(dims));
}

Tensor ConformerAttn::extract_context_windows(const Tensor& x) const {
    const Tensor y = pad_frames(x, max_past_horizon, max_future_horizon + chunk_size - 1);
    const std::size_t tp = y.dim(1), w = context_size;
    const std::size_t g = tp >= w ? (tp - w) / chunk_size + 1 : 0;
    std::vector<Tensor> windows;
    windows.reserve(g);
    for (std::size_t u = 0; u < g; ++u) windows.push_back(y.narrow(1, u * chunk_size, w));
    return tensor::stack(windows, 1);
}

Tensor timing_signal(const Tensor& positions, const Tensor& inv_timescales, DType dtype) {
    const Tensor angles = f32(positions).unsqueeze(-1) * inv_timescales;
    return as(tensor::cat({tensor::sin(angles), tensor::cos(angles)}, -1), dtype);
}

Tensor ConformerAttn::relative_position_logits(const Tensor& q, const Tensor& keys) const {
    if (q.rank() != 5) throw base::Error("Expected queries to have 5 dimensions");
    const auto [b, u, c, n, h] = q.dims5();
    Tensor k = keys;
    if (k.dim(1) > u) k = k.narrow(1, 0, u);
    if (k.dim(1) < u)
        throw base::Error("Keys have fewer blocks than queries: " + std::to_string(k.dim(1)) + " < " + std::to_string(u));
    const std::size_t w = k.dim(2);
    const RelativePositionEmbedding& r = relative_position_embedding;
    const Tensor sig = timing_signal(r.pos_indices, r.inv_timescales, q.dtype());
    const std::size_t p = r.pos_indices.dim(1);
    const Tensor s = r.pos_proj->forward_with_act_cast(sig).reshape(Shape{1, p, r.num_heads, r.head_dim}).squeeze(0);
    const Tensor qh = q.permute({0, 3, 1, 2, 4}).contiguous();  // [B, N, U, C, H]
    const Tensor ac = tensor::matmul(qh.reshape(Shape{b * n * u, c, h}),
                                     k.permute({0, 3, 1, 4, 2}).contiguous().reshape(Shape{b * n * u, h, w}))
                          .reshape(Shape{b, n, u, c, w});
    const Tensor sp = s.permute({1, 2, 0}).unsqueeze(0).broadcast_as(Shape{b, n, h, p}).contiguous();
    const Tensor bd = tensor::matmul(qh.reshape(Shape{b, n, u * c, h}), sp).reshape(Shape{b, n, u, c, p});
    return ac + gemma4::relative_shift(bd, b, n, u, c, w, p);
}

Tensor ConformerAttn::forward(const Tensor& x, const Tensor& mask) const {
    Tensor q = q_proj->forward_with_act_cast(x);
    Tensor k = k_proj->forward_with_act_cast(x);
    Tensor v = v_proj->forward_with_act_cast(x);
    if (x.rank() != 3) throw base::Error("Expected input to have 3 dimensions");
    const auto [b, t, hidden] = x.dims3();
    (void)hidden;
    const Shape heads{b, t, num_heads, head_dim};
    q = q.reshape(heads);
    k = k.reshape(heads);
    v = v.reshape(heads);
    q = (q * q_scale) * as(per_dim_scale_softplus.reshape(Shape{1, 1, 1, head_dim}), q.dtype());
    const Tensor qb = split_into_query_blocks(q, chunk_size);
    const std::size_t u = qb.dim(1), w = context_size;
    const Tensor kb = extract_context_windows(k), vb = extract_context_windows(v);

    Tensor valid = tensor::eq(mask, 0.0);
    if (valid.rank() == 3 && valid.dim(2) == 1) valid = valid.squeeze(2);
    const Tensor vw = extract_context_windows(valid).reshape(Shape{b, 1, u, 1, w});
    const Tensor band = local_causal_valid_mask.reshape(Shape{1, 1, 1, chunk_size, w});
    const Tensor condition = vw * band;

    Tensor logits = relative_position_logits(qb, kb);
    logits = tensor::tanh(logits * (1.0 / logit_cap)) * logit_cap;
    const Shape& ls = logits.shape();
    logits = tensor::where_cond(condition.broadcast_as(ls), logits,
                                as(invalid_logits_tensor, logits.dtype()).broadcast_as(ls));
    const Tensor probs = as(tensor::softmax_last_dim(f32(logits)), vb.dtype());
    const auto [pb, pn, pu, pc, pw] = probs.dims5();
    const Tensor o = tensor::matmul(probs.transpose(1, 2).contiguous().reshape(Shape{pb * pu * pn, pc, pw}),
                                    vb.transpose(2, 3).contiguous().reshape(Shape{pb * pu * pn, pw, head_dim}));
    return o.reshape(Shape{pb, pu, pn, pc, head_dim})
        .transpose(2, 3)
        .reshape(Shape{pb, pu * pc, num_heads, head_dim})
        .narrow(1, 0, t);
}

Tensor ConformerBlock::forward(const Tensor& x, const Tensor& mask) const {
    const Tensor x1 = ffw_layer_start.forward(x);
    const Tensor a = attn.forward(rms(pre_attn_norm, x1), mask);
    const auto [ab, at, an, ad] = a.dims4();
    (void)an;
    (void)ad;
    const Tensor p = rms(post_norm, post->forward_with_act_cast(a.reshape(Shape{ab, at, hidden_size})));
    const Tensor x2 = x1 + p;
    const Tensor valid = tensor::eq(mask, 0.0).unsqueeze(-1).to_dtype(x2.dtype());
    const Tensor x3 = lconv1d.forward(x2 * valid);
    return rms(norm, ffw_layer_end.forward(x3));
}

// ---- tower

Gemma3nAudioTower Gemma3nAudioTower::create(const Gemma3nAudioConfig& c, const ShardedWeights& vb) {
    const auto& ks = c.sscp_conv_kernel_size;
    const auto& ss = c.sscp_conv_stride_size;
    const auto& ch = c.sscp_conv_channel_size;
    if (ks.size() < 2 || ss.size() < 2 || ch.size() < 2)
        throw base::Error("sscp_conv_kernel_size, sscp_conv_stride_size and sscp_conv_channel_size need two entries each");
    for (const auto& e : {ks[0], ks[1], ss[0], ss[1]})
        if (e.size() < 2) throw base::Error("sscp_conv kernel and stride entries need a time and a frequency size");
    if (ss[0][1] == 0 || ss[1][1] == 0) throw base::Error("sscp_conv_stride_size frequency strides must be at least 1");
    Gemma3nAudioTower t;
    const ShardedWeights sv = vb.push_prefix("subsample_conv_projection");
    std::size_t f_prev = c.input_feat_size;
    for (std::size_t l = 0; l < 2; ++l) {
        const std::size_t kt = ks[l][0], kf = ks[l][1], st = ss[l][0], sf = ss[l][1];
        SubsampleConvBlock blk;
        blk.padding = {1, 1, 0, kt > 0 ? kt - 1 : 0};
        const std::size_t k = std::min(kt, kf), s = std::max<std::size_t>(std::min(st, sf), 1);
        const std::size_t c_in = l == 0 ? 1 : ch[0], c_out = ch[l];
        const ShardedWeights bv = sv.push_prefix(l == 0 ? "conv_0" : "conv_1");
        layers::ConvSettings settings;
        settings.stride = s;
        blk.conv = layers::load_conv2d_no_bias(c_in, c_out, k, settings, bv.push_prefix("conv"));
        if (f_prev + 2 + sf < kf) throw base::Error("sscp_conv_kernel_size is wider than the padded features");
        const std::size_t f_out = (f_prev + blk.padding[0] + blk.padding[1] + sf - kf) / sf;
        blk.norm.feature_dims = {f_out};
        blk.norm.num_channels = c_out;
        blk.norm.eps = c.sscp_conv_group_norm_eps;
        blk.norm.weight =
            bv.push_prefix("norm").get_sharded_1d(c_out, "weight", velto_nimbrel_quant::ShardSpec{}, bv.dtype());
        (l == 0 ? t.subsample_conv_projection.conv_0 : t.subsample_conv_projection.conv_1) = std::move(blk);
        f_prev = f_out;
    }
    t.subsample_conv_projection.input_proj_linear =
        linear(ch[1] * f_prev, c.hidden_size, sv.push_prefix("input_proj_linear"));
    for (std::size_t i = 0; i < c.conf_num_hidden_layers; ++i)
        t.conformer.push_back(load_conformer_block(vb.push_prefix("conformer." + std::to_string(i)), c));
    t.sscp_conv_stride_size = c.sscp_conv_stride_size;
    t.conf_reduction_factor = c.conf_reduction_factor;
    return t;
}

std::pair<Tensor, Tensor> Gemma3nAudioTower::forward(const Tensor& features, const Tensor& mask) const {
    Tensor x = subsample_conv_projection.conv_0.forward(features.unsqueeze(1));
    x = subsample_conv_projection.conv_1.forward(x);
    if (x.rank() != 4) throw base::Error("Expected conv output to have 4 dimensions");
    const auto [b, c, t1, f1] = x.dims4();
    x = x.transpose(1, 2).transpose(2, 3).reshape(Shape{b, t1, c * f1});
    x = subsample_conv_projection.input_proj_linear->forward_with_act_cast(x);
    const std::size_t t_out = x.dim(1);

    double stride = 1.0;
    for (const auto& e : sscp_conv_stride_size) {
        if (e.empty()) throw base::Error("sscp_conv_stride_size entries need a time stride");
        stride *= static_cast<double>(e[0]);
    }
    const std::size_t t_mask = mask.dim(1);
    std::vector<std::int64_t> idx;
    for (std::size_t j = 0; j < t_out; ++j)
        idx.push_back(std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<float>(j) * static_cast<float>(stride)),
                                             static_cast<std::int64_t>(t_mask) - 1));
    Tensor m = tensor::index_select(mask, tensor::from_vector(idx, Shape{idx.size()}, mask.device()), 1);

    for (const ConformerBlock& block : conformer) x = block.forward(x, m);

    if (conf_reduction_factor >= 2) {
        const std::size_t t2 = x.dim(1), r = conf_reduction_factor;
        std::vector<std::int64_t> keep;
        for (std::size_t j = 0; j < t2 / r; ++j) keep.push_back(static_cast<std::int64_t>(std::min(j * r, t2 - 1)));
        const Tensor ids = tensor::from_vector(keep, Shape{keep.size()}, x.device());
        x = tensor::index_select(x, ids, 1);
        m = tensor::index_select(m, ids, 1);
    }
    const Tensor valid = tensor::eq(m, 0.0).unsqueeze(-1).broadcast_as(x.shape());
    x = tensor::where_cond(valid, x, tensor::zeros_like(x));
    return {x, m};
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
