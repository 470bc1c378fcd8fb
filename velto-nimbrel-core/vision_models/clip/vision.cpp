#include "velto-nimbrel-core/vision_models/clip/vision.hpp"

#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_core::vision_models::clip {

using tensor::DType;
using tensor::Tensor;

namespace {
constexpr double kLayerNormEps = 1e-5;
}

ClipVisionTransformer clip_vision_transformer_new(const ClipVisionConfig& c, const ShardedWeights& vb) {
    if (c.patch_size == 0 || c.num_attention_heads == 0 || c.num_hidden_layers == 0)
        base::fail("CLIP vision tower needs a patch size, attention heads and at least one layer");
    const ShardedWeights emb = vb.push_prefix("embeddings");
    ClipVisionTransformer m;
    m.embeddings.class_embedding = emb.get_sharded_1d(c.hidden_size, "class_embedding", {}, vb.dtype());
    const std::size_t g = c.image_size / c.patch_size, n = g * g + 1;
    m.embeddings.position_ids = tensor::arange(0, static_cast<double>(n), 1, DType::I64);
    m.embeddings.position_embedding = layers::load_embedding(n, c.hidden_size, emb.push_prefix("position_embedding"));
    m.embeddings.patch_embedding = layers::load_conv2d_no_bias(
        c.num_channels, c.hidden_size, c.patch_size, {.padding = 0, .stride = c.patch_size}, emb.push_prefix("patch_embedding"));
    m.pre_layrnorm = layers::load_layer_norm(c.hidden_size, kLayerNormEps, vb.push_prefix("pre_layrnorm"));
    const ShardedWeights lv = vb.push_prefix("encoder").push_prefix("layers");
    for (std::size_t i = 0; i < c.num_hidden_layers; ++i)
        m.layers.push_back(diffusion_models::clip::load_clip_encoder_layer(c.hidden_size, c.intermediate_size,
                                                                           c.num_attention_heads, lv.push_prefix_index(i)));
    m.post_layernorm = layers::load_layer_norm(c.hidden_size, kLayerNormEps, vb.push_prefix("post_layernorm"));
    return m;
}

Tensor clip_vision_embeddings_forward(const ClipVisionEmbeddings& e, const Tensor& pixels) {
    const std::size_t batch = pixels.dim(0);
    const Tensor patches = velto_nimbrel_quant::conv2d_forward_cpu_f32(e.patch_embedding, pixels).flatten_from(2).transpose(1, 2);
    const std::size_t d = e.class_embedding.dim(-1);
    const Tensor cls = e.class_embedding.reshape({1, 1, d}).broadcast_as({batch, 1, d});
    return tensor::cat({cls, patches}, 1) + e.position_embedding.forward(e.position_ids);
}

std::vector<Tensor> clip_vision_transformer_forward(const ClipVisionTransformer& m, const Tensor& pixels) {
    Tensor x = m.pre_layrnorm.forward(clip_vision_embeddings_forward(m.embeddings, pixels));
    std::vector<Tensor> states;
    for (const ClipEncoderLayer& layer : m.layers) {
        x = diffusion_models::clip::clip_encoder_layer_forward(layer, x, nullptr, /*f32_heads=*/false);
        states.push_back(x);
    }
    states.push_back(m.post_layernorm.forward(states.back().narrow(1, 0, 1).squeeze(1)));
    return states;
}

std::vector<std::pair<std::string, Tensor>> clip_residual_tensors(const ClipVisionTransformer& m) {
    std::vector<std::pair<std::string, Tensor>> out;
    const auto norm = [&](const std::string& name, const layers::LayerNorm& n) {
        out.emplace_back(name + ".weight", n.weight);
        if (n.bias) out.emplace_back(name + ".bias", *n.bias);
    };
    const auto linear = [&](const std::string& name, const layers::Linear& l) {
        out.emplace_back(name + ".weight", l.weight);
        if (l.bias) out.emplace_back(name + ".bias", *l.bias);
    };
    norm("pre_layrnorm", m.pre_layrnorm);
    norm("post_layernorm", m.post_layernorm);
    out.emplace_back("embeddings.class_embedding", m.embeddings.class_embedding);
    out.emplace_back("embeddings.position_embedding.weight", m.embeddings.position_embedding.table);
    out.emplace_back("embeddings.patch_embedding.weight", m.embeddings.patch_embedding.weight);
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        const ClipEncoderLayer& l = m.layers[i];
        norm(p + "layer_norm1", l.layer_norm1);
        norm(p + "layer_norm2", l.layer_norm2);
        linear(p + "mlp.fc1", l.fc1);
        linear(p + "mlp.fc2", l.fc2);
        linear(p + "self_attn.q_proj", l.q_proj);
        linear(p + "self_attn.k_proj", l.k_proj);
        linear(p + "self_attn.v_proj", l.v_proj);
        linear(p + "self_attn.out_proj", l.out_proj);
    }
    return out;
}

}  // namespace velto_nimbrel_core::vision_models::clip
