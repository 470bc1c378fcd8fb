#pragma once
// Random weights of a FLUX transformer at small widths, under the names the
// model reads, and the torch reference's size settings.

#include "velto-nimbrel-core/diffusion_models/flux/model.hpp"

#include "platform/tensor/ops.hpp"

#include <map>
#include <string>

namespace velto_nimbrel_core::diffusion_models::flux::testing {

inline std::map<std::string, tensor::Tensor> tiny_flux_weights(const FluxConfig& c, const FluxWidths& w,
                                                               std::uint64_t seed, const std::string& prefix = "",
                                                               double stddev = 0.2) {
    tensor::Generator gen(seed);
    std::map<std::string, tensor::Tensor> out;
    const auto put = [&](const std::string& name, tensor::Shape shape) {
        out[prefix + name] = tensor::randn(shape, 0.0, stddev, tensor::DType::F32, &gen);
    };
    const auto linear = [&](const std::string& name, std::size_t in, std::size_t o) {
        put(name + ".weight", {o, in});
        put(name + ".bias", {o});
    };
    const std::size_t h = w.hidden, hd = h / c.num_attention_heads;
    linear("img_in", c.in_channels, h);
    linear("txt_in", c.joint_attention_dim, h);
    const auto embedder = [&](const std::string& name, std::size_t in) {
        linear(name + ".in_layer", in, h);
        linear(name + ".out_layer", h, h);
    };
    embedder("time_in", kTimestepEmbeddingWidth);
    embedder("vector_in", c.pooled_projection_dim);
    if (c.guidance_embeds) embedder("guidance_in", kTimestepEmbeddingWidth);
    for (std::size_t b = 0; b < c.num_layers; ++b) {
        const std::string p = "double_blocks." + std::to_string(b) + ".";
        for (const char* s : {"img_", "txt_"}) {
            const std::string q = p + s;
            linear(q + "mod.lin", h, 6 * h);
            linear(q + "attn.qkv", h, 3 * h);
            put(q + "attn.norm.query_norm.scale", {hd});
            put(q + "attn.norm.key_norm.scale", {hd});
            linear(q + "attn.proj", h, h);
            linear(q + "mlp.0", h, w.mlp);
            linear(q + "mlp.2", w.mlp, h);
        }
    }
    for (std::size_t b = 0; b < c.num_single_layers; ++b) {
        const std::string p = "single_blocks." + std::to_string(b) + ".";
        linear(p + "linear1", h, 3 * h + w.mlp);
        linear(p + "linear2", h + w.mlp, h);
        put(p + "norm.query_norm.scale", {hd});
        put(p + "norm.key_norm.scale", {hd});
        linear(p + "modulation.lin", h, 3 * h);
    }
    linear("final_layer.linear", h, c.in_channels);
    linear("final_layer.adaLN_modulation.1", h, 2 * h);
    return out;
}

inline void add_flux_settings(std::map<std::string, tensor::Tensor>& inputs, const FluxConfig& c, const FluxWidths& w) {
    const std::map<std::string, double> s = {
        {"cfg_heads", static_cast<double>(c.num_attention_heads)}, {"cfg_axis0", static_cast<double>(w.axes_dim[0])},
        {"cfg_axis1", static_cast<double>(w.axes_dim[1])},         {"cfg_axis2", static_cast<double>(w.axes_dim[2])},
        {"cfg_double", static_cast<double>(c.num_layers)},          {"cfg_single", static_cast<double>(c.num_single_layers)}};
    for (const auto& [k, v] : s) inputs[k] = tensor::scalar(v);
}

}  // namespace velto_nimbrel_core::diffusion_models::flux::testing
