#include "velto-nimbrel-core/diffusion_models/flux/autoencoder.hpp"

#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/ops.hpp"

#include <cmath>

namespace velto_nimbrel_core::diffusion_models::flux {

using tensor::Tensor;
using velto_nimbrel_quant::conv2d_forward_cpu_f32;
using velto_nimbrel_quant::matmul_cpu_f16;

namespace {

constexpr double kGroupNormEps = 1e-6;

Conv2dLayer conv(std::size_t in, std::size_t out, std::size_t kernel, std::size_t padding, std::size_t stride,
                 const ShardedWeights& vb) {
    return layers::load_conv2d(in, out, kernel, {.padding = padding, .stride = stride}, vb);
}
Conv2dLayer conv3(std::size_t in, std::size_t out, const ShardedWeights& vb) { return conv(in, out, 3, 1, 1, vb); }
Conv2dLayer conv1(std::size_t in, std::size_t out, const ShardedWeights& vb) { return conv(in, out, 1, 0, 1, vb); }
layers::GroupNorm group_norm(std::size_t groups, std::size_t channels, const ShardedWeights& vb) {
    return layers::load_group_norm(groups, channels, kGroupNormEps, vb);
}
Tensor swish(const Tensor& x) { return tensor::silu(x); }

AeMid mid_new(std::size_t c, const ShardedWeights& vb, std::size_t groups) {
    const ShardedWeights mid = vb.push_prefix("mid");
    AeResnetBlock b1 = ae_resnet_block_new(c, c, mid.push_prefix("block_1"), groups);
    AeAttnBlock attn = ae_attn_block_new(c, mid.push_prefix("attn_1"), groups);
    AeResnetBlock b2 = ae_resnet_block_new(c, c, mid.push_prefix("block_2"), groups);
    return {std::move(b1), std::move(attn), std::move(b2)};
}
Tensor mid_forward(const AeMid& mid, const Tensor& x) {
    return flux_resnet_block_forward(mid.block_2, ae_attn_block_forward(mid.attn_1, flux_resnet_block_forward(mid.block_1, x)));
}

}  // namespace

const json::Record<FluxAutoEncoderConfig>& json_description(const FluxAutoEncoderConfig*) {
    using C = FluxAutoEncoderConfig;
    static const json::Record<C> r("FluxAutoEncoderConfig", {
        json::field("in_channels", &C::in_channels),
        json::field("out_channels", &C::out_channels),
        json::field("block_out_channels", &C::block_out_channels),
        json::field("layers_per_block", &C::layers_per_block),
        json::field("latent_channels", &C::latent_channels),
        json::field("scaling_factor", &C::scaling_factor),
        json::field("shift_factor", &C::shift_factor),
        json::field("norm_num_groups", &C::norm_num_groups),
    });
    return r;
}

AeResnetBlock ae_resnet_block_new(std::size_t in, std::size_t out, const ShardedWeights& vb, std::size_t groups) {
    AeResnetBlock b{
        .norm1 = group_norm(groups, in, vb.push_prefix("norm1")),
        .conv1 = conv3(in, out, vb.push_prefix("conv1")),
        .norm2 = group_norm(groups, out, vb.push_prefix("norm2")),
        .conv2 = conv3(out, out, vb.push_prefix("conv2")),
        .nin_shortcut = std::nullopt,
    };
    if (in != out) b.nin_shortcut = conv1(in, out, vb.push_prefix("nin_shortcut"));
    return b;
}

Tensor flux_resnet_block_forward(const AeResnetBlock& block, const Tensor& x) {
    Tensor h = conv2d_forward_cpu_f32(block.conv1, swish(block.norm1.forward(x)));
    h = conv2d_forward_cpu_f32(block.conv2, swish(block.norm2.forward(h)));
    return (block.nin_shortcut ? conv2d_forward_cpu_f32(*block.nin_shortcut, x) : x) + h;
}

AeAttnBlock ae_attn_block_new(std::size_t channels, const ShardedWeights& vb, std::size_t groups) {
    Conv2dLayer q = conv1(channels, channels, vb.push_prefix("q"));
    Conv2dLayer k = conv1(channels, channels, vb.push_prefix("k"));
    Conv2dLayer v = conv1(channels, channels, vb.push_prefix("v"));
    Conv2dLayer proj = conv1(channels, channels, vb.push_prefix("proj_out"));
    return {std::move(q), std::move(k), std::move(v), std::move(proj), group_norm(groups, channels, vb.push_prefix("norm"))};
}

Tensor ae_attention(const Tensor& q, const Tensor& k, const Tensor& v) {
    const double d = static_cast<double>(q.dim(-1));
    const Tensor w = tensor::softmax_last_dim(matmul_cpu_f16(q, k.t()) * (1.0 / std::sqrt(d)));
    return matmul_cpu_f16(w, v);
}

Tensor ae_attn_block_forward(const AeAttnBlock& block, const Tensor& x) {
    const Tensor n = block.norm.forward(x);
    const Tensor q = conv2d_forward_cpu_f32(block.q, n);
    if (q.rank() != 4) tensor::throw_rank_mismatch(4, q.shape());
    const auto [b, c, h, w] = q.dims4();
    const auto flat = [](const Tensor& t) { return t.flatten_from(2).transpose(1, 2).unsqueeze(1); };
    const Tensor a = ae_attention(flat(q), flat(conv2d_forward_cpu_f32(block.k, n)), flat(conv2d_forward_cpu_f32(block.v, n)));
    const Tensor back = a.squeeze(1).transpose(1, 2).reshape({b, c, h, w});
    return conv2d_forward_cpu_f32(block.proj_out, back) + x;
}

Tensor autoencoder_upsample_forward(const AutoEncoderUpsample& block, const Tensor& x) {
    const auto [b, c, h, w] = x.dims4();
    (void)b;
    (void)c;
    return conv2d_forward_cpu_f32(block.conv, tensor::upsample_nearest2d(x, 2 * h, 2 * w));
}

Tensor ae_decoder_forward(const AeDecoder& decoder, const Tensor& x) {
    Tensor h = mid_forward(decoder.mid, conv2d_forward_cpu_f32(decoder.conv_in, x));
    for (auto level = decoder.up.rbegin(); level != decoder.up.rend(); ++level) {
        for (const AeResnetBlock& block : level->block) h = flux_resnet_block_forward(block, h);
        if (level->upsample) h = autoencoder_upsample_forward(*level->upsample, h);
    }
    return conv2d_forward_cpu_f32(decoder.conv_out, swish(decoder.norm_out.forward(h)));
}

FluxAutoEncoder flux_autoencoder_new(const FluxAutoEncoderConfig& config, const ShardedWeights& vb) {
    const auto& boc = config.block_out_channels;
    if (boc.empty()) throw base::Error("FluxAutoEncoderConfig: block_out_channels must not be empty");
    const std::size_t levels = boc.size(), groups = config.norm_num_groups;
    FluxAutoEncoder ae;
    ae.scaling_factor = config.scaling_factor;
    ae.shift_factor = config.shift_factor;

    const ShardedWeights enc = vb.push_prefix("encoder");
    ae.encoder.conv_in = conv3(config.in_channels, boc[0], enc.push_prefix("conv_in"));
    std::size_t c = boc[0];
    for (std::size_t i = 0; i < levels; ++i) {
        const ShardedWeights level_vb = enc.push_prefix("down").push_prefix_index(i);
        AeDownLevel level;
        c = i == 0 ? boc[0] : boc[i - 1];
        for (std::size_t j = 0; j < config.layers_per_block; ++j) {
            level.block.push_back(ae_resnet_block_new(c, boc[i], level_vb.push_prefix("block").push_prefix_index(j), groups));
            c = boc[i];
        }
        if (i + 1 != levels) level.downsample = conv(c, c, 3, 0, 2, level_vb.push_prefix("downsample").push_prefix("conv"));
        ae.encoder.down.push_back(std::move(level));
    }
    ae.encoder.mid = mid_new(c, enc, groups);
    ae.encoder.norm_out = group_norm(groups, c, enc.push_prefix("norm_out"));
    ae.encoder.conv_out = conv3(c, 2 * config.latent_channels, enc.push_prefix("conv_out"));

    const ShardedWeights dec = vb.push_prefix("decoder");
    c = boc[levels - 1];
    ae.decoder.conv_in = conv3(config.latent_channels, c, dec.push_prefix("conv_in"));
    ae.decoder.mid = mid_new(c, dec, groups);
    for (std::size_t i = levels; i-- > 0;) {
        const ShardedWeights level_vb = dec.push_prefix("up").push_prefix_index(i);
        AeUpLevel level;
        for (std::size_t j = 0; j <= config.layers_per_block; ++j) {
            level.block.push_back(ae_resnet_block_new(c, boc[i], level_vb.push_prefix("block").push_prefix_index(j), groups));
            c = boc[i];
        }
        if (i != 0) level.upsample = AutoEncoderUpsample{conv3(c, c, level_vb.push_prefix("upsample").push_prefix("conv"))};
        ae.decoder.up.push_back(std::move(level));
    }
    std::reverse(ae.decoder.up.begin(), ae.decoder.up.end());
    ae.decoder.norm_out = group_norm(groups, boc[0], dec.push_prefix("norm_out"));
    ae.decoder.conv_out = conv3(boc[0], config.out_channels, dec.push_prefix("conv_out"));
    return ae;
}

Tensor flux_decode(const FluxAutoEncoder& ae, const Tensor& latent) {
    const Tensor x = tensor::affine(tensor::affine(latent, 1.0 / ae.scaling_factor, 0.0), 1.0, ae.shift_factor);
    return ae_decoder_forward(ae.decoder, x);
}

}  // namespace velto_nimbrel_core::diffusion_models::flux
