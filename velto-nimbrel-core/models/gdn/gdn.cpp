#include "velto-nimbrel-core/models/gdn/gdn.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <cmath>
#include <vector>

namespace velto_nimbrel_core::models::gdn {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

std::vector<float> f32(const Tensor& t) { return t.to_dtype(DType::F32).contiguous().to_vec<float>(); }

float silu(float v) { return v / (1.0f + std::exp(-v)); }

}  // namespace

float softplus(float x) { return std::max(x, 0.0f) + std::log1p(std::exp(-std::abs(x))); }

GatedRmsNorm gated_rms_norm_new(std::size_t size, double eps, const ShardedWeights& vb) {
    return {vb.get_sharded_1d(size, "weight", velto_nimbrel_quant::ShardSpec{}, vb.dtype()), eps};
}

Tensor gated_rms_norm_forward(const GatedRmsNorm& norm, const Tensor& x, const Tensor& gate) {
    const std::size_t d = x.dim(-1);
    const auto xv = f32(x), gv = f32(gate), w = f32(norm.weight);
    std::vector<float> y(xv.size());
    for (std::size_t r = 0; r < xv.size() / d; ++r) {
        double ss = 0;
        for (std::size_t j = 0; j < d; ++j) ss += static_cast<double>(xv[r * d + j]) * xv[r * d + j];
        const float inv = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(d)) + static_cast<float>(norm.eps));
        for (std::size_t j = 0; j < d; ++j) y[r * d + j] = xv[r * d + j] * inv * w[j] * silu(gv[r * d + j]);
    }
    return tensor::from_vector(y, x.shape(), x.device()).to_dtype(x.dtype());
}

Tensor fuse_qkvz(const Tensor& qkv, const Tensor& z, std::size_t nk, std::size_t hk, std::size_t nv, std::size_t hv) {
    const std::size_t hidden = qkv.dim(1), key_dim = nk * hk, value_dim = nv * hv, hpk = nv / nk;
    const Tensor q = qkv.narrow(0, 0, key_dim).reshape(Shape{nk, hk, hidden});
    const Tensor k = qkv.narrow(0, key_dim, key_dim).reshape(Shape{nk, hk, hidden});
    const Tensor v = qkv.narrow(0, 2 * key_dim, value_dim).reshape(Shape{nk, hpk * hv, hidden});
    const Tensor zz = z.reshape(Shape{nk, hpk * hv, hidden});
    return tensor::cat({q, k, v, zz}, 1).reshape(Shape{2 * key_dim + 2 * value_dim, hidden});
}

Tensor fuse_ba(const Tensor& b, const Tensor& a, std::size_t nk, std::size_t nv) {
    const std::size_t hidden = b.dim(1), hpk = nv / nk;
    return tensor::cat({b.reshape(Shape{nk, hpk, hidden}), a.reshape(Shape{nk, hpk, hidden})}, 1)
        .reshape(Shape{2 * nv, hidden});
}

GatedDeltaNetConfig gated_delta_net_config(const GdnConfig& c) {
    return {c.hidden_size(),          c.rms_norm_eps(),           c.linear_conv_kernel_dim(),
            c.linear_key_head_dim(),  c.linear_value_head_dim(),  c.linear_num_key_heads(),
            c.linear_num_value_heads(), c.quantization_config()};
}

GatedDeltaNet gated_delta_net_new(const ShardedWeights& weights, const GdnConfig& config, const LoadingMetadata& ctx,
                                  std::size_t layer_index, const velto_nimbrel_quant::Comm& comm,
                                  bool allow_split_projections) {
    return gated_delta_net_new(weights, gated_delta_net_config(config), ctx, layer_index, comm,
                               allow_split_projections);
}

GatedDeltaNet gated_delta_net_new(const ShardedWeights& weights, const GatedDeltaNetConfig& cfg,
                                  const LoadingMetadata& ctx, std::size_t layer_index,
                                  const velto_nimbrel_quant::Comm& comm, bool allow_split_projections) {
    if (cfg.linear_num_key_heads == 0) base::fail("linear_num_key_heads must be at least 1, got 0");
    if (cfg.linear_num_value_heads % cfg.linear_num_key_heads != 0)
        base::fail("linear_num_value_heads {} is not a multiple of linear_num_key_heads {}", cfg.linear_num_value_heads,
                   cfg.linear_num_key_heads);
    GatedDeltaNet l;
    l.num_k_heads = cfg.linear_num_key_heads;
    l.num_v_heads = cfg.linear_num_value_heads;
    l.head_k_dim = cfg.linear_key_head_dim;
    l.head_v_dim = cfg.linear_value_head_dim;
    l.conv_kernel_size = cfg.linear_conv_kernel_dim;
    l.key_dim = cfg.key_dim();
    l.value_dim = cfg.value_dim();
    const std::size_t h = cfg.hidden_size, nv = l.num_v_heads;
    const ShardedWeights w = on_layer_device(ctx, layer_index, weights.push_prefix("linear_attn"), ctx.loading_isq);
    const velto_nimbrel_quant::ShardSpec whole{};
    const DType dt = w.dtype();
    if (!allow_split_projections || w.contains_tensor("in_proj_qkvz.weight")) {
        l.in_proj_qkvz.weight = w.get_sharded_2d(2 * l.key_dim + 2 * l.value_dim, h, "in_proj_qkvz.weight", whole, dt);
    } else {
        const Tensor qkv = w.get_sharded_2d(2 * l.key_dim + l.value_dim, h, "in_proj_qkv.weight", whole, dt);
        const Tensor z = w.get_sharded_2d(l.value_dim, h, "in_proj_z.weight", whole, dt);
        l.in_proj_qkvz.weight = fuse_qkvz(qkv, z, l.num_k_heads, l.head_k_dim, nv, l.head_v_dim).contiguous();
    }
    if (!allow_split_projections || w.contains_tensor("in_proj_ba.weight")) {
        l.in_proj_ba.weight = w.get_sharded_2d(2 * nv, h, "in_proj_ba.weight", whole, dt);
    } else {
        const Tensor b = w.get_sharded_2d(nv, h, "in_proj_b.weight", whole, dt);
        const Tensor a = w.get_sharded_2d(nv, h, "in_proj_a.weight", whole, dt);
        l.in_proj_ba.weight = fuse_ba(b, a, l.num_k_heads, nv).contiguous();
    }
    l.conv1d_weight = w.get_sharded_3d(cfg.conv_dim(), 1, l.conv_kernel_size, "conv1d.weight", whole, dt);
    l.dt_bias = w.get_sharded_1d(nv, "dt_bias", whole, dt);
    l.A_log = w.get_sharded_1d(nv, "A_log", whole, dt);
    l.norm = gated_rms_norm_new(l.head_v_dim, cfg.rms_norm_eps, w.push_prefix("norm"));
    if (ctx.loading_isq) {
        const tensor::Device d = layer_device(ctx, layer_index);
        for (Tensor* t : {&l.in_proj_qkvz.weight, &l.in_proj_ba.weight, &l.conv1d_weight, &l.dt_bias, &l.A_log,
                          &l.norm.weight})
            *t = t->to_device(d);
    }
    l.out_proj = row_parallel(l.value_dim, h, false, cfg.quantization_config, comm, w.push_prefix("out_proj"));
    return l;
}

Tensor gated_delta_net_forward(const GatedDeltaNet& l, const Tensor& x, GatedDeltaNetState& state) {
    const auto [b, s, hidden] = x.dims3();
    (void)hidden;
    const std::size_t nk = l.num_k_heads, nv = l.num_v_heads, hk = l.head_k_dim, hv = l.head_v_dim,
                      hpk = nv / nk, kd = l.key_dim, vd = l.value_dim, conv_dim = 2 * kd + vd,
                      K = l.conv_kernel_size, group = 2 * hk + 2 * hpk * hv;
    const auto qkvz = f32(l.in_proj_qkvz.forward(x));  // [b, s, nk, group]
    const auto ba = f32(l.in_proj_ba.forward(x));      // [b, s, nk, 2 hpk]
    const auto w = f32(l.conv1d_weight);               // [conv_dim, K]
    const auto dt_bias = f32(l.dt_bias), a_log = f32(l.A_log);
    std::vector<float> conv = f32(state.conv_state);   // [b, conv_dim, K]
    std::vector<float> S = f32(state.recurrent_state);  // [b, nv, hk, hv]
    const bool from_zero = state.seqlen_offset == 0;
    if (from_zero) std::fill(conv.begin(), conv.end(), 0.0f);
    std::vector<float> o(b * s * nv * hv), z(b * s * nv * hv);
    std::vector<float> u(conv_dim), c(conv_dim), qh(nv * hk), kh(nv * hk);
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hk)));
    for (std::size_t bi = 0; bi < b; ++bi)
        for (std::size_t t = 0; t < s; ++t) {
            const float* row = qkvz.data() + (bi * s + t) * nk * group;
            const float* gab = ba.data() + (bi * s + t) * nk * 2 * hpk;
            // The convolution's channels: all q, all k, all v.
            for (std::size_t g = 0; g < nk; ++g) {
                const float* grp = row + g * group;
                for (std::size_t j = 0; j < hk; ++j) {
                    u[g * hk + j] = grp[j];
                    u[kd + g * hk + j] = grp[hk + j];
                }
                for (std::size_t j = 0; j < hpk * hv; ++j) {
                    u[2 * kd + g * hpk * hv + j] = grp[2 * hk + j];
                    z[((bi * s + t) * nv) * hv + g * hpk * hv + j] = grp[2 * hk + hpk * hv + j];
                }
            }
            for (std::size_t ch = 0; ch < conv_dim; ++ch) {
                float* win = conv.data() + (bi * conv_dim + ch) * K;
                for (std::size_t j = 0; j + 1 < K; ++j) win[j] = win[j + 1];
                win[K - 1] = u[ch];
                float acc = 0;
                for (std::size_t j = 0; j < K; ++j) acc += win[j] * w[ch * K + j];
                c[ch] = silu(acc);
            }
            // Value head j reads key head j / hpk; q and k unit length per head.
            for (std::size_t j = 0; j < nv; ++j) {
                const std::size_t kh_i = j / hpk;
                float nq = 0, nkk = 0;
                for (std::size_t i = 0; i < hk; ++i) {
                    nq += c[kh_i * hk + i] * c[kh_i * hk + i];
                    nkk += c[kd + kh_i * hk + i] * c[kd + kh_i * hk + i];
                }
                const float iq = 1.0f / std::sqrt(nq + 1e-6f), ik = 1.0f / std::sqrt(nkk + 1e-6f);
                for (std::size_t i = 0; i < hk; ++i) {
                    qh[j * hk + i] = c[kh_i * hk + i] * iq * scale;
                    kh[j * hk + i] = c[kd + kh_i * hk + i] * ik;
                }
            }
            for (std::size_t j = 0; j < nv; ++j) {
                const std::size_t g = j / hpk, r = j % hpk;
                const float beta = 1.0f / (1.0f + std::exp(-gab[g * 2 * hpk + r]));
                const float a = gab[g * 2 * hpk + hpk + r];
                const float decay = std::exp(-std::exp(a_log[j]) * softplus(a + dt_bias[j]));
                float* st = S.data() + (bi * nv + j) * hk * hv;
                const float* kv = kh.data() + j * hk;
                const float* qv = qh.data() + j * hk;
                const float* vv = c.data() + 2 * kd + j * hv;
                for (std::size_t e = 0; e < hk * hv; ++e) st[e] *= decay;
                for (std::size_t jj = 0; jj < hv; ++jj) {
                    float m = 0;
                    for (std::size_t i = 0; i < hk; ++i) m += st[i * hv + jj] * kv[i];
                    const float d = (vv[jj] - m) * beta;
                    for (std::size_t i = 0; i < hk; ++i) st[i * hv + jj] += kv[i] * d;
                }
                float* out = o.data() + ((bi * s + t) * nv + j) * hv;
                for (std::size_t jj = 0; jj < hv; ++jj) {
                    float acc = 0;
                    for (std::size_t i = 0; i < hk; ++i) acc += st[i * hv + jj] * qv[i];
                    out[jj] = acc;
                }
            }
        }
    state.conv_state = tensor::from_vector(conv, state.conv_state.shape(), x.device()).to_dtype(state.conv_state.dtype());
    state.recurrent_state =
        tensor::from_vector(S, state.recurrent_state.shape(), x.device()).to_dtype(state.recurrent_state.dtype());
    state.seqlen_offset += s;
    const Tensor ot = tensor::from_vector(o, Shape{b * s * nv, hv}, x.device());
    const Tensor zt = tensor::from_vector(z, Shape{b * s * nv, hv}, x.device());
    const Tensor y = gated_rms_norm_forward(l.norm, ot, zt).reshape(Shape{b, s, vd}).to_dtype(x.dtype());
    return l.out_proj->forward_with_act_cast(y);
}

}  // namespace velto_nimbrel_core::models::gdn
