#pragma once
// Random weights of a small FLUX autoencoder under the names it reads, and a
// torch decoder written from the published formulas.

#include "velto-nimbrel-core/diffusion_models/flux/autoencoder.hpp"

#include "platform/tensor/ops.hpp"

#include <map>
#include <string>

namespace velto_nimbrel_core::diffusion_models::flux::testing {

inline std::map<std::string, tensor::Tensor> tiny_autoencoder_weights(const FluxAutoEncoderConfig& c,
                                                                      std::uint64_t seed) {
    tensor::Generator gen(seed);
    std::map<std::string, tensor::Tensor> out;
    const auto put = [&](const std::string& name, tensor::Shape shape, double mean = 0.0) {
        out[name] = tensor::randn(shape, mean, 0.2, tensor::DType::F32, &gen);
    };
    const auto conv = [&](const std::string& name, std::size_t in, std::size_t o, std::size_t k) {
        put(name + ".weight", {o, in, k, k});
        put(name + ".bias", {o});
    };
    const auto norm = [&](const std::string& name, std::size_t ch) {
        put(name + ".weight", {ch}, 1.0);
        put(name + ".bias", {ch});
    };
    const auto resnet = [&](const std::string& name, std::size_t in, std::size_t o) {
        norm(name + ".norm1", in);
        conv(name + ".conv1", in, o, 3);
        norm(name + ".norm2", o);
        conv(name + ".conv2", o, o, 3);
        if (in != o) conv(name + ".nin_shortcut", in, o, 1);
    };
    const auto mid = [&](const std::string& name, std::size_t ch) {
        resnet(name + ".mid.block_1", ch, ch);
        resnet(name + ".mid.block_2", ch, ch);
        for (const char* m : {"q", "k", "v", "proj_out"}) conv(name + ".mid.attn_1." + m, ch, ch, 1);
        norm(name + ".mid.attn_1.norm", ch);
    };
    const auto& boc = c.block_out_channels;
    const std::size_t levels = boc.size();
    conv("encoder.conv_in", c.in_channels, boc[0], 3);
    std::size_t ch = boc[0];
    for (std::size_t i = 0; i < levels; ++i) {
        ch = i == 0 ? boc[0] : boc[i - 1];
        for (std::size_t j = 0; j < c.layers_per_block; ++j) {
            resnet("encoder.down." + std::to_string(i) + ".block." + std::to_string(j), ch, boc[i]);
            ch = boc[i];
        }
        if (i + 1 != levels) conv("encoder.down." + std::to_string(i) + ".downsample.conv", ch, ch, 3);
    }
    mid("encoder", ch);
    norm("encoder.norm_out", ch);
    conv("encoder.conv_out", ch, 2 * c.latent_channels, 3);
    ch = boc[levels - 1];
    conv("decoder.conv_in", c.latent_channels, ch, 3);
    mid("decoder", ch);
    for (std::size_t i = levels; i-- > 0;) {
        for (std::size_t j = 0; j <= c.layers_per_block; ++j) {
            resnet("decoder.up." + std::to_string(i) + ".block." + std::to_string(j), ch, boc[i]);
            ch = boc[i];
        }
        if (i != 0) conv("decoder.up." + std::to_string(i) + ".upsample.conv", ch, ch, 3);
    }
    norm("decoder.norm_out", boc[0]);
    conv("decoder.conv_out", boc[0], c.out_channels, 3);
    return out;
}

// decode(i, latent, levels, blocks_per_level, groups, scale, shift)
inline const char* kTorchDecoder = R"PY(
def ae_decode(i, z, levels, lpb, groups, scale, shift):
    conv = lambda x, n, pad=1: F.conv2d(x, i[n + ".weight"], i[n + ".bias"], padding=pad)
    gn = lambda x, n: F.group_norm(x, groups, i[n + ".weight"], i[n + ".bias"], 1e-6)
    sw = lambda x: x * torch.sigmoid(x)
    def res(x, n):
        h = conv(sw(gn(x, n + ".norm1")), n + ".conv1")
        h = conv(sw(gn(h, n + ".norm2")), n + ".conv2")
        return (conv(x, n + ".nin_shortcut", 0) if n + ".nin_shortcut.weight" in i else x) + h
    def attn(x, n):
        h = gn(x, n + ".norm")
        b, c, hh, ww = x.shape
        q, k, v = [conv(h, n + "." + m, 0).reshape(b, c, hh * ww).transpose(1, 2) for m in "qkv"]
        a = torch.softmax(q @ k.transpose(1, 2) / c ** 0.5, -1) @ v
        return conv(a.transpose(1, 2).reshape(b, c, hh, ww), n + ".proj_out", 0) + x
    x = z / scale + shift
    x = conv(x, "decoder.conv_in")
    x = res(attn(res(x, "decoder.mid.block_1"), "decoder.mid.attn_1"), "decoder.mid.block_2")
    for l in reversed(range(levels)):
        for j in range(lpb + 1):
            x = res(x, f"decoder.up.{l}.block.{j}")
        if l != 0:
            x = conv(F.interpolate(x, scale_factor=2.0, mode="nearest"), f"decoder.up.{l}.upsample.conv")
    return conv(sw(gn(x, "decoder.norm_out")), "decoder.conv_out")
)PY";

}  // namespace velto_nimbrel_core::diffusion_models::flux::testing
