#include "velto-nimbrel-core/vision_models/siglip/siglip.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-quant/linear.hpp"

#include <algorithm>
#include <cmath>

namespace velto_nimbrel_core::vision_models::siglip {

using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;

std::vector<std::uint32_t> bucketize_coords(const std::vector<float>& coords, const std::vector<float>& boundaries) {
    std::vector<std::uint32_t> out;
    out.reserve(coords.size());
    for (float c : coords)
        out.push_back(static_cast<std::uint32_t>(std::upper_bound(boundaries.begin(), boundaries.end(), c) -
                                                 boundaries.begin()));
    return out;
}

SiglipVisionTransformer SiglipVisionTransformer::create(const SiglipVisionConfig& c, const ShardedWeights& vb) {
    if (c.patch_size == 0) throw base::Error("The SigLIP patch size must be at least 1.");
    if (c.num_attention_heads == 0) throw base::Error("The SigLIP head count must be at least 1.");
    if (c.hidden_size % c.num_attention_heads != 0)
        base::fail("The SigLIP hidden size {} is not a multiple of the head count {}.", c.hidden_size,
                   c.num_attention_heads);
    SiglipVisionTransformer t;
    t.config_ = c;
    const ShardedWeights emb = vb.push_prefix("embeddings");
    layers::ConvSettings conv;
    conv.stride = c.patch_size;
    t.patch_embedding_ = layers::load_conv2d(c.num_channels, c.hidden_size, c.patch_size, conv,
                                             emb.push_prefix("patch_embedding"));
    t.patches_per_side_ = c.image_size / c.patch_size;
    const std::size_t positions = t.patches_per_side_ * t.patches_per_side_;
    t.position_embedding_ =
        layers::load_embedding(positions, c.hidden_size, emb.push_prefix("position_embedding"), std::nullopt);
    t.post_layernorm_ = layers::load_layer_norm(c.hidden_size, c.layer_norm_eps, vb.push_prefix("post_layernorm"));
    const ShardedWeights enc = vb.push_prefix("encoder").push_prefix("layers");
    for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
        const ShardedWeights l = enc.push_prefix_index(i);
        SiglipEncoderBlock b;
        const ShardedWeights mlp = l.push_prefix("mlp");
        b.fc1 = velto_nimbrel_quant::quantized_linear(c.hidden_size, c.intermediate_size, std::nullopt,
                                                      mlp.push_prefix("fc1"));
        b.fc2 = velto_nimbrel_quant::quantized_linear(c.intermediate_size, c.hidden_size, std::nullopt,
                                                      mlp.push_prefix("fc2"));
        b.heads = c.num_attention_heads;
        b.head_dim = c.hidden_size / c.num_attention_heads;
        b.scale = 1.0f / std::sqrt(static_cast<float>(b.head_dim));
        const ShardedWeights att = l.push_prefix("self_attn");
        const auto proj = [&](const char* name) {
            return velto_nimbrel_quant::quantized_linear(c.hidden_size, c.hidden_size, std::nullopt,
                                                         att.push_prefix(name));
        };
        b.q_proj = proj("q_proj");
        b.k_proj = proj("k_proj");
        b.v_proj = proj("v_proj");
        b.out_proj = proj("out_proj");
        b.layer_norm1 = layers::load_layer_norm(c.hidden_size, c.layer_norm_eps, l.push_prefix("layer_norm1"));
        b.layer_norm2 = layers::load_layer_norm(c.hidden_size, c.layer_norm_eps, l.push_prefix("layer_norm2"));
        t.blocks_.push_back(std::move(b));
    }
    return t;
}

std::vector<std::uint32_t> SiglipVisionTransformer::position_ids(const std::vector<std::uint8_t>& mask,
                                                                 std::size_t rows, std::size_t cols,
                                                                 std::optional<std::pair<float, float>> valid) const {
    const std::size_t nps = patches_per_side_;
    std::vector<float> boundaries;
    const float s = 1.0f / static_cast<float>(nps);
    for (float v = s; v < 1.0f; v += s) boundaries.push_back(v);
    float r = 0, c = 0;
    if (valid) {
        std::tie(r, c) = *valid;
    } else {
        for (std::size_t i = 0; i < rows; ++i) r += static_cast<float>(mask[i * cols]);
        for (std::size_t j = 0; j < cols; ++j) c += static_cast<float>(mask[j]);
    }
    const auto coords = [](float n) {
        std::vector<float> out;
        const float step = 1.0f / n;
        for (float v = 0.0f; v < 0.999999f; v += step) out.push_back(v);
        return out;
    };
    const std::vector<std::uint32_t> br = bucketize_coords(coords(r), boundaries);
    const std::vector<std::uint32_t> bc = bucketize_coords(coords(c), boundaries);
    std::vector<std::uint32_t> values;
    values.reserve(br.size() * bc.size());
    for (std::uint32_t i : br)
        for (std::uint32_t j : bc) values.push_back(i * static_cast<std::uint32_t>(nps) + j);
    std::vector<std::uint32_t> ids(rows * cols, 0);
    std::size_t k = 0;
    for (std::size_t p = 0; p < mask.size(); ++p) {
        if (mask[p] == 0) continue;
        if (k >= values.size())
            base::fail("The patch mask marks more patches than the {} valid positions.", values.size());
        ids[p] = values[k++];
    }
    return ids;
}

Tensor SiglipVisionTransformer::forward(const Tensor& pixel_values, const layers_masker::AttentionMask& patch_mask,
                                        const std::optional<Tensor>& target_sizes, int layer_index) const {
    const std::size_t p = config_.patch_size;
    const auto [batch, channels, height, width] = pixel_values.dims4();
    (void)channels;
    const std::size_t rows = height / p, cols = width / p, L = rows * cols;
    Tensor mask = patch_mask.kind() == layers_masker::AttentionMask::Kind::Custom
                      ? *patch_mask.custom_tensor()
                      : tensor::ones(tensor::Shape({batch, rows, cols}), tensor::DType::U8, pixel_values.device());
    if (mask.dtype() != tensor::DType::U8) throw base::Error("The SigLIP patch mask must be U8.");
    if (mask.dims() != std::vector<std::size_t>{batch, rows, cols})
        base::fail("The SigLIP patch mask has the wrong shape for {} images of {}x{} patches.", batch, rows, cols);

    Tensor x = velto_nimbrel_quant::conv2d_forward_cpu_f32(patch_embedding_, pixel_values);
    x = x.flatten(2, 3).transpose(1, 2);  // [b, L, H]

    const std::vector<std::uint8_t> flags = mask.contiguous().to_vec<std::uint8_t>();
    std::vector<double> sizes;
    if (target_sizes) {
        sizes = target_sizes->to_dtype(tensor::DType::F64).contiguous().to_vec<double>();
        if (sizes.size() < 2 * batch) base::fail("Target sizes hold {} values for {} images.", sizes.size(), batch);
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(batch * L);
    for (std::size_t b = 0; b < batch; ++b) {
        const std::vector<std::uint8_t> m(flags.begin() + static_cast<std::ptrdiff_t>(b * L),
                                          flags.begin() + static_cast<std::ptrdiff_t>((b + 1) * L));
        std::optional<std::pair<float, float>> valid;
        if (target_sizes) valid = std::pair{static_cast<float>(sizes[2 * b]), static_cast<float>(sizes[2 * b + 1])};
        const auto row = position_ids(m, rows, cols, valid);
        ids.insert(ids.end(), row.begin(), row.end());
    }
    const Tensor pos = tensor::from_vector(ids, tensor::Shape({batch, L}), position_embedding_.table.device());
    x = x + position_embedding_.forward(pos).to_dtype(x.dtype());

    layers_masker::AttentionMask attn = layers_masker::AttentionMask::none();
    if (patch_mask.kind() != layers_masker::AttentionMask::Kind::None) {
        const Tensor flat = mask.reshape(tensor::Shape({batch, L})).to_dtype(x.dtype());
        attn = layers_masker::AttentionMask::custom(layers_masker::expand_padding_mask(flat, x.dtype(), std::nullopt));
    }

    const long n = static_cast<long>(blocks_.size());
    const long run = std::clamp<long>(n + layer_index + 2, 0, n);
    const std::size_t hidden = config_.hidden_size;
    for (long i = 0; i < run; ++i) {
        const SiglipEncoderBlock& blk = blocks_[static_cast<std::size_t>(i)];
        Tensor residual = x;
        Tensor h = blk.layer_norm1.forward(x);
        const auto [bb, q_len, hh] = h.dims3();
        (void)hh;
        const auto heads = [&](const velto_nimbrel_quant::QuantMethodHandle& proj) {
            return proj->forward_with_act_cast(h).reshape(tensor::Shape({bb, q_len, blk.heads, blk.head_dim})).transpose(1, 2);
        };
        const Tensor q = heads(blk.q_proj), k = heads(blk.k_proj), v = heads(blk.v_proj);
        attention::AttentionParams params;
        params.kv_groups = 1;
        params.score_scale = blk.scale;
        Tensor a = attention::scaled_dot_product_attention(q, k, v, attn, nullptr, params);
        a = a.transpose(1, 2).reshape(tensor::Shape({bb, q_len, hidden}));
        x = blk.out_proj->forward_with_act_cast(a) + residual;
        residual = x;
        h = blk.layer_norm2.forward(x);
        h = blk.fc2->forward_with_act_cast(
            layers::activation_forward(config_.hidden_act, blk.fc1->forward_with_act_cast(h)));
        x = h + residual;
    }
    return post_layernorm_.forward(x);
}

std::vector<std::pair<std::string, Tensor>> SiglipVisionTransformer::residual_tensors() const {
    std::vector<std::pair<std::string, Tensor>> out;
    const auto norm = [&](const std::string& name, const layers::LayerNorm& n) {
        out.emplace_back(name + ".weight", n.weight);
        if (n.bias) out.emplace_back(name + ".bias", *n.bias);
    };
    norm("post_layernorm", post_layernorm_);
    out.emplace_back("embeddings.patch_embedding.weight", patch_embedding_.weight);
    if (patch_embedding_.bias) out.emplace_back("embeddings.patch_embedding.bias", *patch_embedding_.bias);
    out.emplace_back("embeddings.position_embedding.weight", position_embedding_.table);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const std::string at = "encoder.layers." + std::to_string(i);
        const SiglipEncoderBlock& b = blocks_[i];
        norm(at + ".layer_norm1", b.layer_norm1);
        norm(at + ".layer_norm2", b.layer_norm2);
        const auto linear = [&](const std::string& name, const velto_nimbrel_quant::QuantMethodHandle& l) {
            if (auto wb = l->unquantized_weight_bias()) {
                out.emplace_back(name + ".weight", wb->weight);
                if (wb->bias) out.emplace_back(name + ".bias", *wb->bias);
            }
        };
        linear(at + ".mlp.fc1", b.fc1);
        linear(at + ".mlp.fc2", b.fc2);
        linear(at + ".self_attn.q_proj", b.q_proj);
        linear(at + ".self_attn.k_proj", b.k_proj);
        linear(at + ".self_attn.v_proj", b.v_proj);
        linear(at + ".self_attn.out_proj", b.out_proj);
    }
    return out;
}

}  // namespace velto_nimbrel_core::vision_models::siglip
