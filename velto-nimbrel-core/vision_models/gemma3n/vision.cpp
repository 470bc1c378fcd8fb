#include "velto-nimbrel-core/vision_models/gemma3n/vision.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/nn.hpp"

#include <cmath>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::vision_models::gemma3n::vision";

velto_nimbrel_quant::Conv2dLayer load_conv(const ShardedWeights& vb, std::size_t in, std::size_t out, std::size_t kernel,
                                      std::size_t stride, std::size_t groups, bool bias) {
    layers::ConvSettings s;
    s.stride = stride;
    s.groups = groups;
    return bias ? layers::load_conv2d(in, out, kernel, s, vb) : layers::load_conv2d_no_bias(in, out, kernel, s, vb);
}

Tensor run_conv(const velto_nimbrel_quant::Conv2dLayer& c, const Tensor& x, bool same) {
    if (!same) return velto_nimbrel_quant::conv2d_forward_cpu_f32(c, x);
    return velto_nimbrel_quant::conv2d_forward_cpu_f32(c, same_pad(x, c.weight.dim(2), c.params.stride[0]));
}

void add_conv(NamedTensors& out, const std::string& prefix, const velto_nimbrel_quant::Conv2dLayer& c) {
    out.emplace_back(prefix + ".weight", c.weight);
    if (c.bias) out.emplace_back(prefix + ".bias", *c.bias);
}

std::string block_prefix(std::size_t s, std::size_t b) { return "blocks." + std::to_string(s) + "." + std::to_string(b); }

ExpansionConvSpec er(std::size_t out, std::size_t k, std::size_t s, double e) { return {out, k, s, e}; }
DepthwiseSpec uir(std::size_t out, std::size_t ks, std::size_t km, std::size_t s, double e) { return {out, ks, km, s, e}; }

}  // namespace

std::vector<std::vector<Gemma3nVisionBlockSpec>> gemma3n_vision_block_specs() {
    std::vector<std::vector<Gemma3nVisionBlockSpec>> stages(4);
    stages[0] = {er(128, 3, 2, 4.0), er(128, 3, 1, 4.0), er(128, 3, 1, 4.0)};
    stages[1] = {uir(256, 3, 5, 2, 6.0), uir(256, 5, 0, 1, 4.0), uir(256, 3, 0, 1, 4.0), uir(256, 5, 0, 1, 4.0),
                 uir(256, 3, 0, 1, 4.0)};
    stages[2] = {uir(640, 5, 5, 2, 6.0)};
    for (int i = 0; i < 7; ++i) stages[2].push_back(uir(640, 5, 0, 1, 4.0));
    stages[2].push_back(uir(640, 0, 0, 1, 1.0));
    for (int i = 0; i < 14; ++i) {
        stages[2].push_back(AttentionSpec{12, 64, 2});
        stages[2].push_back(uir(640, 0, 0, 1, 2.0));
    }
    stages[3] = {uir(1280, 5, 5, 2, 6.0)};
    for (int i = 0; i < 19; ++i) {
        stages[3].push_back(AttentionSpec{16, 96, 1});
        stages[3].push_back(uir(1280, 0, 0, 1, 2.0));
    }
    return stages;
}

VisionArchitecture gemma3n_vision_architecture() {
    VisionArchitecture a;
    a.stages = gemma3n_vision_block_specs();
    return a;
}

std::size_t expanded_channels(std::size_t in, double expansion) {
    const double x = static_cast<double>(in) * expansion;
    double r = std::floor((x + 4.0) / 8.0) * 8.0;
    r = std::max(r, 8.0);
    if (0.9 * x > r) r += 8.0;
    return static_cast<std::size_t>(r);
}

Tensor same_pad(const Tensor& x, std::size_t kernel, std::size_t stride) {
    if (stride == 0) stride = 1;
    auto total = [&](std::size_t n) {
        const std::size_t out = (n + stride - 1) / stride;
        const std::size_t need = (out - 1) * stride + kernel;
        return need > n ? need - n : 0;
    };
    const auto [b, c, h, w] = x.dims4();
    (void)b;
    (void)c;
    const std::size_t th = total(h), tw = total(w);
    if (th == 0 && tw == 0) return x;
    Tensor y = tensor::pad_with_zeros(x, 2, th / 2, th - th / 2);
    return tensor::pad_with_zeros(y, 3, tw / 2, tw - tw / 2);
}

Gemma3nChannelRmsNorm Gemma3nChannelRmsNorm::create(const ShardedWeights& vb, std::size_t channels, double eps,
                                                     bool gelu) {
    return {vb.get_sharded_1d(channels, "weight", velto_nimbrel_quant::ShardSpec{}, vb.dtype()), eps, gelu};
}

Tensor Gemma3nChannelRmsNorm::forward(const Tensor& x) const {
    const Tensor t = x.permute({0, 2, 3, 1}).contiguous();
    Tensor y = tensor::rms_norm(t, weight, static_cast<float>(eps)).permute({0, 3, 1, 2});
    if (gelu) y = tensor::gelu_erf(y);
    return y;
}

Gemma3nConvNorm Gemma3nConvNorm::create(const ShardedWeights& vb, std::size_t in, std::size_t out, std::size_t kernel,
                                        std::size_t stride, std::size_t padding, std::size_t groups, bool gelu,
                                        bool bias) {
    Gemma3nConvNorm u;
    const bool same = groups == in || (kernel > 1 && padding != 0);
    u.conv = load_conv(vb.push_prefix("conv"), in, out, kernel, stride, groups, bias);
    if (same) {
        u.same_padding = std::pair{kernel, stride};
    } else {
        u.conv.params.padding = {padding, padding};
    }
    u.bn = Gemma3nChannelRmsNorm::create(vb.push_prefix("bn"), out, 1e-5, gelu);
    return u;
}

Tensor Gemma3nConvNorm::forward(const Tensor& x) const {
    return bn.forward(run_conv(conv, x, same_padding.has_value()));
}

void Gemma3nConvNorm::residual_tensors(NamedTensors& out, const std::string& prefix) const {
    add_conv(out, prefix + ".conv", conv);
    out.emplace_back(prefix + ".bn.weight", bn.weight);
}

Tensor Gemma3nLayerScale::forward(const Tensor& x) const {
    if (gamma.rank() != 1) throw base::Error("layer scale gamma must be 1-D, got rank " + std::to_string(gamma.rank()));
    return x * gamma.reshape(Shape{1, gamma.dim(0), 1, 1});
}

Gemma3nExpansionConvBlock Gemma3nExpansionConvBlock::create(const ShardedWeights& vb, std::size_t in,
                                                            const ExpansionConvSpec& spec) {
    Gemma3nExpansionConvBlock b;
    const std::size_t mid = expanded_channels(in, spec.expansion);
    b.kernel = spec.kernel;
    b.stride = spec.stride;
    b.conv_exp = load_conv(vb.push_prefix("conv_exp"), in, mid, spec.kernel, spec.stride, 1, false);
    b.bn1 = Gemma3nChannelRmsNorm::create(vb.push_prefix("bn1"), mid, 1e-5, true);
    b.conv_pwl = load_conv(vb.push_prefix("conv_pwl"), mid, spec.out, 1, 1, 1, false);
    b.bn2 = Gemma3nChannelRmsNorm::create(vb.push_prefix("bn2"), spec.out, 1e-5, false);
    b.residual = in == spec.out && spec.stride == 1;
    return b;
}

Tensor Gemma3nExpansionConvBlock::forward(const Tensor& x) const {
    Tensor y = bn1.forward(run_conv(conv_exp, x, true));
    y = bn2.forward(run_conv(conv_pwl, y, false));
    return residual ? y + x : y;
}

Gemma3nDepthwiseBlock Gemma3nDepthwiseBlock::create(const ShardedWeights& vb, std::size_t in, std::size_t out,
                                                    std::size_t ks, std::size_t km, std::size_t stride,
                                                    double expansion, bool layer_scale) {
    Gemma3nDepthwiseBlock b;
    const std::size_t mid = expanded_channels(in, expansion);
    if (ks > 0)
        b.dw_start = Gemma3nConvNorm::create(vb.push_prefix("dw_start"), in, in, ks, km > 0 ? 1 : stride, ks / 2, in,
                                             false, false);
    b.pw_exp = Gemma3nConvNorm::create(vb.push_prefix("pw_exp"), in, mid, 1, 1, 0, 1, true, false);
    if (km > 0) b.dw_mid = Gemma3nConvNorm::create(vb.push_prefix("dw_mid"), mid, mid, km, stride, km / 2, mid, true, false);
    b.pw_proj = Gemma3nConvNorm::create(vb.push_prefix("pw_proj"), mid, out, 1, 1, 0, 1, false, false);
    if (layer_scale)
        b.layer_scale = Gemma3nLayerScale{vb.push_prefix("layer_scale")
                                              .get_sharded_1d(out, "gamma", velto_nimbrel_quant::ShardSpec{}, vb.dtype())};
    b.residual = in == out && stride == 1;
    return b;
}

Tensor Gemma3nDepthwiseBlock::forward(const Tensor& x) const {
    Tensor y = dw_start ? dw_start->forward(x) : x;
    y = pw_exp.forward(y);
    if (dw_mid) y = dw_mid->forward(y);
    y = pw_proj.forward(y);
    if (layer_scale) y = layer_scale->forward(y);
    return residual ? y + x : y;
}

void Gemma3nDepthwiseBlock::residual_tensors(NamedTensors& out, const std::string& prefix) const {
    if (dw_start) dw_start->residual_tensors(out, prefix + ".dw_start");
    pw_exp.residual_tensors(out, prefix + ".pw_exp");
    if (dw_mid) dw_mid->residual_tensors(out, prefix + ".dw_mid");
    pw_proj.residual_tensors(out, prefix + ".pw_proj");
    if (layer_scale) out.emplace_back(prefix + ".layer_scale.gamma", layer_scale->gamma);
}

Gemma3nVisionAttentionBlock Gemma3nVisionAttentionBlock::create(const ShardedWeights& vb, std::size_t in,
                                                                const AttentionSpec& spec) {
    Gemma3nVisionAttentionBlock b;
    b.heads = spec.heads;
    b.key_dim = b.value_dim = spec.key_dim;
    b.kv_stride = spec.kv_stride;
    b.scale = std::pow(static_cast<double>(spec.key_dim), -0.5);
    b.norm = Gemma3nChannelRmsNorm::create(vb.push_prefix("norm"), in, 1e-5, false);
    const ShardedWeights a = vb.push_prefix("attn");
    b.query = load_conv(a.push_prefix("query").push_prefix("proj"), in, spec.heads * spec.key_dim, 1, 1, 1, false);
    for (auto [name, down, norm, proj] :
         {std::tuple{"key", &b.key_down, &b.key_norm, &b.key}, std::tuple{"value", &b.value_down, &b.value_norm, &b.value}}) {
        const ShardedWeights kv = a.push_prefix(name);
        if (spec.kv_stride >= 2) {
            *down = load_conv(kv.push_prefix("down_conv"), in, in, 3, spec.kv_stride, in, false);
            *norm = Gemma3nChannelRmsNorm::create(kv.push_prefix("norm"), in, 1e-6, false);
        }
        *proj = load_conv(kv.push_prefix("proj"), in, spec.key_dim, 1, 1, 1, false);
    }
    b.output = load_conv(a.push_prefix("output").push_prefix("proj"), spec.heads * spec.key_dim, in, 1, 1, 1, false);
    b.layer_scale = Gemma3nLayerScale{
        vb.push_prefix("layer_scale").get_sharded_1d(in, "gamma", velto_nimbrel_quant::ShardSpec{}, vb.dtype())};
    return b;
}

Tensor Gemma3nVisionAttentionBlock::forward(const Tensor& x) const {
    const auto [b, c, h, w] = x.dims4();
    (void)c;
    const Tensor n = norm.forward(x);
    const Tensor q = run_conv(query, n, false)
                         .permute({0, 2, 3, 1})
                         .reshape(Shape{b, h * w, heads, key_dim})
                         .permute({0, 2, 1, 3})
                         .contiguous();
    auto kv = [&](const std::optional<velto_nimbrel_quant::Conv2dLayer>& down,
                  const std::optional<Gemma3nChannelRmsNorm>& down_norm, const velto_nimbrel_quant::Conv2dLayer& proj,
                  std::size_t dim) {
        Tensor t = n;
        if (down && down_norm) t = down_norm->forward(run_conv(*down, t, true));
        t = run_conv(proj, t, false);
        const auto [tb, tc, th, tw] = t.dims4();
        (void)tc;
        return t.permute({0, 2, 3, 1}).reshape(Shape{tb, th * tw, dim}).unsqueeze(1).contiguous();
    };
    const Tensor k = kv(key_down, key_norm, key, key_dim);
    const Tensor v = kv(value_down, value_norm, value, value_dim);
    attention::AttentionParams p;
    p.kv_groups = heads;
    p.score_scale = static_cast<float>(scale);
    const Tensor o = attention::scaled_dot_product_attention(q, k, v, layers_masker::AttentionMask::none(), nullptr, p);
    const Tensor y = o.permute({0, 2, 1, 3})
                         .reshape(Shape{b, h, w, heads * value_dim})
                         .permute({0, 3, 1, 2})
                         .contiguous();
    return layer_scale.forward(run_conv(output, y, false)) + x;
}

Gemma3nVisionEncoder Gemma3nVisionEncoder::create(const ShardedWeights& vb, const VisionArchitecture* architecture) {
    const VisionArchitecture fixed = architecture ? VisionArchitecture{} : gemma3n_vision_architecture();
    const VisionArchitecture& arch = architecture ? *architecture : fixed;
    Gemma3nVisionEncoder t;
    const bool has_bias = vb.contains_tensor("conv_stem.conv.bias");
    if (!has_bias)
        PV_LOG(::logging::Level::Warn, kLogTarget, "{}",
               "This model contains invalid vision tower weights from an old Gemma 3n upload.\n"
               "See: https://huggingface.co/google/gemma-3n-E2B-it/discussions\n\n"
               "The vision tower for this model will still be loaded, but you might experience degraded quality.");
    t.conv_stem = Gemma3nConvNorm::create(vb.push_prefix("conv_stem"), 3, arch.stem_out, 3, 2, 1, 1, true, has_bias);
    std::size_t in = arch.stem_out;
    std::vector<std::size_t> stage_out;
    for (std::size_t s = 0; s < arch.stages.size(); ++s) {
        std::vector<Gemma3nVisionBlock> blocks;
        for (std::size_t i = 0; i < arch.stages[s].size(); ++i) {
            const ShardedWeights bv = vb.push_prefix(block_prefix(s, i));
            const Gemma3nVisionBlockSpec& spec = arch.stages[s][i];
            if (const auto* e = std::get_if<ExpansionConvSpec>(&spec)) {
                blocks.emplace_back(Gemma3nExpansionConvBlock::create(bv, in, *e));
                in = e->out;
            } else if (const auto* d = std::get_if<DepthwiseSpec>(&spec)) {
                blocks.emplace_back(Gemma3nDepthwiseBlock::create(bv, in, d->out, d->start_kernel, d->middle_kernel,
                                                                  d->stride, d->expansion, true));
                in = d->out;
            } else {
                blocks.emplace_back(Gemma3nVisionAttentionBlock::create(bv, in, std::get<AttentionSpec>(spec)));
            }
        }
        stage_out.push_back(in);
        t.stages.push_back(std::move(blocks));
    }
    if (stage_out.size() != 4) throw base::Error("the vision tower needs four stages, got " + std::to_string(stage_out.size()));
    const ShardedWeights m = vb.push_prefix("msfa");
    t.msfa.ffn = Gemma3nDepthwiseBlock::create(m.push_prefix("ffn"), stage_out[2] + stage_out[3], arch.fused_out, 0, 0, 1,
                                               arch.fused_expansion, false);
    t.msfa.norm = Gemma3nChannelRmsNorm::create(m.push_prefix("norm"), arch.fused_out, 1e-6, false);
    t.msfa.output_grid = arch.output_grid;
    t.old_weights = !has_bias;
    return t;
}

Tensor Gemma3nVisionEncoder::forward(const Tensor& pixels) const {
    Tensor x = old_weights ? pixels.transpose(2, 3).contiguous() : pixels;
    x = conv_stem.forward(x);
    std::vector<Tensor> kept;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        for (const auto& block : stages[s]) x = std::visit([&](const auto& b) { return b.forward(x); }, block);
        // The third and fourth stages feed the adapter.
        if (s == 2 || s == 3) kept.push_back(x);
    }
    const std::size_t ht = kept[0].dim(2), wt = kept[0].dim(3);
    for (Tensor& k : kept)
        if (k.dim(2) < ht || k.dim(3) < wt) k = tensor::upsample_nearest2d(k, ht, wt);
    x = msfa.ffn.forward(tensor::cat(kept, 1));
    const auto [gh, gw] = msfa.output_grid;
    if (ht != gh || wt != gw) {
        if (ht % gh == 0 && wt % gw == 0)
            x = tensor::avg_pool2d(x, {ht / gh, wt / gw}, {ht / gh, wt / gw});
        else
            x = tensor::upsample_nearest2d(x, gh, gw);
    }
    return msfa.norm.forward(x);
}

NamedTensors Gemma3nVisionEncoder::residual_tensors() const {
    NamedTensors out;
    conv_stem.residual_tensors(out, "conv_stem");
    for (std::size_t s = 0; s < stages.size(); ++s)
        for (std::size_t i = 0; i < stages[s].size(); ++i) {
            const std::string p = block_prefix(s, i);
            if (const auto* e = std::get_if<Gemma3nExpansionConvBlock>(&stages[s][i])) {
                add_conv(out, p + ".conv_exp", e->conv_exp);
                out.emplace_back(p + ".bn1.weight", e->bn1.weight);
                add_conv(out, p + ".conv_pwl", e->conv_pwl);
                out.emplace_back(p + ".bn2.weight", e->bn2.weight);
            } else if (const auto* d = std::get_if<Gemma3nDepthwiseBlock>(&stages[s][i])) {
                d->residual_tensors(out, p);
            } else {
                const auto& a = std::get<Gemma3nVisionAttentionBlock>(stages[s][i]);
                out.emplace_back(p + ".norm.weight", a.norm.weight);
                add_conv(out, p + ".attn.query.proj", a.query);
                for (auto [name, down, norm, proj] : {std::tuple{"key", &a.key_down, &a.key_norm, &a.key},
                                                      std::tuple{"value", &a.value_down, &a.value_norm, &a.value}}) {
                    const std::string kv = p + ".attn." + name;
                    if (*down) add_conv(out, kv + ".down_conv", **down);
                    if (*norm) out.emplace_back(kv + ".norm.weight", (*norm)->weight);
                    add_conv(out, kv + ".proj", *proj);
                }
                add_conv(out, p + ".attn.output.proj", a.output);
                out.emplace_back(p + ".layer_scale.gamma", a.layer_scale.gamma);
            }
        }
    msfa.ffn.residual_tensors(out, "msfa.ffn");
    out.emplace_back("msfa.norm.weight", msfa.norm.weight);
    return out;
}

void Gemma3nVisionEncoder::cast(DType dtype) {
    auto t = [&](Tensor& x) {
        if (x.dtype() != dtype) x = x.to_dtype(dtype);
    };
    auto cv = [&](velto_nimbrel_quant::Conv2dLayer& c) {
        t(c.weight);
        if (c.bias) t(*c.bias);
    };
    auto cn = [&](Gemma3nConvNorm& u) {
        cv(u.conv);
        t(u.bn.weight);
    };
    auto dw = [&](Gemma3nDepthwiseBlock& d) {
        if (d.dw_start) cn(*d.dw_start);
        cn(d.pw_exp);
        if (d.dw_mid) cn(*d.dw_mid);
        cn(d.pw_proj);
        if (d.layer_scale) t(d.layer_scale->gamma);
    };
    cn(conv_stem);
    for (auto& stage : stages)
        for (auto& block : stage) {
            if (auto* e = std::get_if<Gemma3nExpansionConvBlock>(&block)) {
                cv(e->conv_exp);
                cv(e->conv_pwl);
                t(e->bn1.weight);
                t(e->bn2.weight);
            } else if (auto* d = std::get_if<Gemma3nDepthwiseBlock>(&block)) {
                dw(*d);
            } else {
                auto& a = std::get<Gemma3nVisionAttentionBlock>(block);
                t(a.norm.weight);
                for (auto* c : {&a.query, &a.key, &a.value, &a.output}) cv(*c);
                for (auto* c : {&a.key_down, &a.value_down})
                    if (*c) cv(**c);
                for (auto* n : {&a.key_norm, &a.value_norm})
                    if (*n) t((*n)->weight);
                t(a.layer_scale.gamma);
            }
        }
    dw(msfa.ffn);
    t(msfa.norm.weight);
}

NamedTensors gemma3n_vision_residual_tensors(const Gemma3nVisionEncoder& tower) { return tower.residual_tensors(); }

}  // namespace velto_nimbrel_core::vision_models::gemma3n
