#include "velto-nimbrel-core/diffusion_models/clip/text.hpp"

#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/tensor/ops.hpp"

#include <cstdint>
#include <limits>

namespace velto_nimbrel_core::diffusion_models::clip {

using tensor::DType;
using tensor::Tensor;
using velto_nimbrel_quant::matmul_cpu_f16;

namespace {

constexpr double kLayerNormEps = 1e-5;

Tensor causal_mask(std::size_t s, const tensor::Device& device) {
    std::vector<float> values(s * s, 0.0f);
    for (std::size_t r = 0; r < s; ++r)
        for (std::size_t c = r + 1; c < s; ++c) values[r * s + c] = std::numeric_limits<float>::lowest();
    return tensor::from_vector(values, {s, s}, device);
}

}  // namespace

ClipEncoderLayer load_clip_encoder_layer(std::size_t width, std::size_t intermediate_size, std::size_t num_heads,
                                         const ShardedWeights& vb) {
    const ShardedWeights attn = vb.push_prefix("self_attn");
    const ShardedWeights mlp = vb.push_prefix("mlp");
    const std::size_t head_dim = width / num_heads;
    return ClipEncoderLayer{
        .fc1 = layers::load_linear(width, intermediate_size, mlp.push_prefix("fc1")),
        .fc2 = layers::load_linear(intermediate_size, width, mlp.push_prefix("fc2")),
        .k_proj = layers::load_linear(width, width, attn.push_prefix("k_proj")),
        .v_proj = layers::load_linear(width, width, attn.push_prefix("v_proj")),
        .q_proj = layers::load_linear(width, width, attn.push_prefix("q_proj")),
        .out_proj = layers::load_linear(width, width, attn.push_prefix("out_proj")),
        .head_dim = head_dim,
        .scale = 1.0 / std::sqrt(static_cast<double>(head_dim)),
        .num_heads = num_heads,
        .layer_norm1 = layers::load_layer_norm(width, kLayerNormEps, vb.push_prefix("layer_norm1")),
        .layer_norm2 = layers::load_layer_norm(width, kLayerNormEps, vb.push_prefix("layer_norm2")),
    };
}

Tensor clip_encoder_layer_forward(const ClipEncoderLayer& layer, const Tensor& x, const Tensor* mask, bool f32_heads) {
    const Tensor h = layer.layer_norm1.forward(x);
    const DType dt = h.dtype();
    const auto [batch, t, width] = h.dims3();
    const std::size_t nh = layer.num_heads, hd = layer.head_dim;
    const auto heads = [&](const Tensor& y) {
        const Tensor heads = y.reshape({batch, t, nh, hd}).transpose(1, 2).contiguous().reshape({batch * nh, t, hd});
        return f32_heads ? heads.to_dtype(DType::F32) : heads;
    };
    const Tensor q = heads(tensor::affine(layer.q_proj.forward(h), layer.scale, 0.0));
    const Tensor k = heads(layer.k_proj.forward(h));
    const Tensor v = heads(layer.v_proj.forward(h));
    const std::size_t l = k.dim(1);
    Tensor w = matmul_cpu_f16(q, k.transpose(1, 2).contiguous());
    if (mask) w = (w.reshape({batch, nh, t, l}) + *mask).reshape({batch * nh, t, l});
    w = tensor::softmax_last_dim(w);
    const Tensor o = matmul_cpu_f16(w, v).to_dtype(dt).reshape({batch, nh, t, hd}).transpose(1, 2).reshape({batch, t, width});
    const Tensor x1 = layer.out_proj.forward(o) + x;
    const Tensor f = layer.fc1.forward(layer.layer_norm2.forward(x1));
    return layer.fc2.forward(f * tensor::sigmoid(f * 1.702)) + x1;
}

ClipTextTransformer clip_text_transformer_new(const ShardedWeights& vb, const ClipTextConfig& config) {
    const ShardedWeights text = vb.push_prefix("text_model");
    const ShardedWeights emb = text.push_prefix("embeddings");
    const std::size_t width = config.projection_dim;
    std::vector<std::uint32_t> ids(config.max_position_embeddings);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
    ClipTextTransformer model{
        .token_embedding = layers::load_embedding(config.vocab_size, width, emb.push_prefix("token_embedding")),
        .position_embedding =
            layers::load_embedding(config.max_position_embeddings, width, emb.push_prefix("position_embedding")),
        .position_ids = tensor::from_vector(ids, {1, ids.size()}, vb.device()),
        .layers = {},
        .final_layer_norm = {},
    };
    const ShardedWeights layers_vb = text.push_prefix("encoder").push_prefix("layers");
    for (std::size_t i = 0; i < config.num_hidden_layers; ++i)
        model.layers.push_back(load_clip_encoder_layer(width, config.intermediate_size, config.num_attention_heads,
                                                       layers_vb.push_prefix_index(i)));
    model.final_layer_norm = layers::load_layer_norm(width, kLayerNormEps, text.push_prefix("final_layer_norm"));
    return model;
}

Tensor clip_text_embeddings_forward(const ClipTextTransformer& model, const Tensor& ids) {
    const auto [batch, s] = ids.dims2();
    (void)batch;
    const Tensor positions = model.position_ids.narrow(1, 0, s);
    return model.token_embedding.forward(ids) + model.position_embedding.forward(positions);
}

Tensor clip_text_forward(const ClipTextTransformer& model, const Tensor& ids) {
    const auto [batch, s] = ids.dims2();
    Tensor x = clip_text_embeddings_forward(model, ids);
    const Tensor mask = causal_mask(s, x.device()).broadcast_as({batch, 1, s, s});
    for (const ClipEncoderLayer& layer : model.layers) x = clip_encoder_layer_forward(layer, x, &mask);
    x = model.final_layer_norm.forward(x);
    const auto idx = tensor::argmax(ids, -1).to_dtype(DType::I64).to_vec<std::int64_t>();
    std::vector<Tensor> rows;
    rows.reserve(batch);
    for (std::size_t b = 0; b < batch; ++b)
        rows.push_back(x.get(b).get(static_cast<std::size_t>(idx[b])).unsqueeze(0));
    return tensor::cat(rows, 0);
}

}  // namespace velto_nimbrel_core::diffusion_models::clip
