#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"

#include "velto-nimbrel-quant/linear.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"

#include <cmath>

#include <string>

namespace velto_nimbrel_core::vision_models::gemma3n {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

ShardedWeights non_mapped(const LoadingMetadata& ctx, const ShardedWeights& vb) {
    return models::on_non_mapped_device(ctx, vb, false);
}

// Token indices (row-major over [B, S]) whose id passes `test`.
template <typename Test>
std::vector<std::int64_t> token_positions(const std::vector<float>& ids, Test test) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (test(ids[i])) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

// `embeds` [B, S, D] with the rows at `positions` replaced, in order, by the rows of `values` [n, D].
Tensor write_rows(const Tensor& embeds, const std::vector<std::int64_t>& positions, const Tensor& values) {
    if (positions.empty()) return embeds;
    const auto [b, s, d] = embeds.dims3();
    const Tensor v = values.to_dtype(embeds.dtype()).reshape(Shape{values.elem_count() / d, d});
    if (v.dim(0) != positions.size())
        throw base::Error("media features hold " + std::to_string(v.dim(0)) + " rows for " +
                          std::to_string(positions.size()) + " soft tokens");
    std::vector<std::int64_t> index(b * s);
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int64_t>(i);
    for (std::size_t k = 0; k < positions.size(); ++k)
        index[static_cast<std::size_t>(positions[k])] = static_cast<std::int64_t>(b * s + k);
    const Tensor rows = tensor::cat({embeds.reshape(Shape{b * s, d}), v.to_device(embeds.device())}, 0);
    return tensor::index_select(rows, tensor::from_vector(index, Shape{index.size()}, embeds.device()), 0)
        .reshape(Shape{b, s, d});
}

// The items' features through the encoder cache when every item has a key,
// else in one batch; stacked [n, ...].
template <typename Batch, typename One>
Tensor through_cache(std::size_t n, const std::vector<std::uint64_t>& keys, std::mutex& mutex,
                     paged_attention::EncoderCache& cache, Batch batch, One one) {
    if (keys.empty() || keys.size() != n) return batch();
    std::vector<std::optional<Tensor>> rows(n);
    std::vector<std::size_t> missed;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto hit = cache.get(keys[i]); hit && !hit->empty())
                rows[i] = (*hit)[0];
            else
                missed.push_back(i);
        }
    }
    for (std::size_t i : missed) {
        const Tensor x = one(i);
        {
            std::lock_guard lock(mutex);
            cache.insert(keys[i], {x});
        }
        rows[i] = x;
    }
    std::vector<Tensor> all;
    for (auto& r : rows) all.push_back(*r);
    return tensor::stack(all, 0);
}

}  // namespace

Gemma3nModalityEmbedder Gemma3nModalityEmbedder::create(const Gemma3nConfig& config, std::size_t vocab_size,
                                                        std::size_t hidden_size, std::size_t vocab_offset,
                                                        const ShardedWeights& vb) {
    const Gemma3nTextConfig& t = config.text_config;
    Gemma3nModalityEmbedder e;
    e.embedding = {layers::load_embedding(vocab_size, hidden_size, vb.push_prefix("embedding"), t.quantization_config).table,
                   std::sqrt(static_cast<double>(hidden_size))};
    e.hard_embedding_norm =
        layers::load_rms_norm_optional_scale(hidden_size, t.rms_norm_eps, true, vb.push_prefix("hard_embedding_norm"));
    e.soft_embedding_norm =
        layers::load_rms_norm_optional_scale(hidden_size, t.rms_norm_eps, true, vb.push_prefix("soft_embedding_norm"));
    e.embedding_projection = velto_nimbrel_quant::quantized_linear_no_bias(hidden_size, t.hidden_size, std::nullopt,
                                                                           vb.push_prefix("embedding_projection"));
    e.embedding_post_projection_norm = layers::load_rms_norm_optional_scale(
        t.hidden_size, t.rms_norm_eps, false, vb.push_prefix("embedding_post_projection_norm"));
    e.vocab_offset = vocab_offset;
    return e;
}

Tensor Gemma3nModalityEmbedder::embed_hard_tokens(const Tensor& ids) const {
    Tensor shifted = ids;
    if (vocab_offset != 0)
        shifted = tensor::affine(ids.to_dtype(DType::F32), 1.0, -static_cast<double>(vocab_offset)).to_dtype(ids.dtype());
    Tensor x = layers::rms_norm_forward(hard_embedding_norm, embedding.forward(shifted).contiguous());
    x = embedding_projection->forward(x.unsqueeze(0)).squeeze(0);
    return layers::rms_norm_forward(embedding_post_projection_norm, x);
}

Tensor Gemma3nModalityEmbedder::embed_soft_features(const Tensor& features) const {
    const Tensor x = embedding_projection->forward(layers::rms_norm_forward(soft_embedding_norm, features.contiguous()));
    return layers::rms_norm_forward(embedding_post_projection_norm, x.contiguous());
}

std::unique_ptr<Gemma3nModel> gemma3n_model_new(const Gemma3nConfig& config, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention,
                                                const VisionArchitecture* vision_architecture) {
    auto m = std::make_unique<Gemma3nModel>();
    const ShardedWeights root = weights.push_prefix("model");
    m->vision_dtype = root.dtype() == DType::F16 ? DType::F32 : root.dtype();
    // Half-precision checkpoints run the tower in F32.
    m->vision_tower = Gemma3nVisionEncoder::create(
        non_mapped(context, root.push_prefix("vision_tower").push_prefix("timm_model")), vision_architecture);
    m->vision_tower.cast(m->vision_dtype);
    m->audio_tower = Gemma3nAudioTower::create(config.audio_config, non_mapped(context, root.push_prefix("audio_tower")));
    const auto& a = config.audio_config;
    const auto& v = config.vision_config;
    m->embed_audio = Gemma3nModalityEmbedder::create(config, a.vocab_size, a.hidden_size,
                                                     static_cast<std::size_t>(a.vocab_offset),
                                                     non_mapped(context, root.push_prefix("embed_audio")));
    m->embed_vision = Gemma3nModalityEmbedder::create(config, v.vocab_size, v.hidden_size,
                                                      static_cast<std::size_t>(v.vocab_offset),
                                                      non_mapped(context, root.push_prefix("embed_vision")));
    m->text = Gemma3nTextDecoder::create(config.text_config, root.push_prefix("language_model"), std::move(context),
                                         attention);
    m->config = config;
    return m;
}

std::unique_ptr<Gemma3nModel> gemma3n_model_new(std::string_view config_json, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention) {
    return gemma3n_model_new(json::read<Gemma3nConfig>(config_json), weights, std::move(context), attention);
}

Tensor Gemma3nModel::per_layer_token_ids(const Tensor& input_ids) const {
    const double limit = static_cast<double>(config.text_config.vocab_size_per_layer_input);
    return tensor::where_cond(tensor::lt(input_ids, limit), input_ids, tensor::zeros_like(input_ids));
}

Tensor Gemma3nModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                             ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                             const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)paged;
    (void)flash;
    return forward_media(input_ids, std::nullopt, {}, seqlen_offsets, std::move(context_lens));
}

Tensor Gemma3nModel::image_features(const Tensor& pixel_values, DType dtype) const {
    const Tensor f = vision_tower.forward(pixel_values.to_dtype(vision_dtype)).to_dtype(dtype);
    const auto [n, c, h, w] = f.dims4();
    return embed_vision.embed_soft_features(f.permute({0, 2, 3, 1}).reshape(Shape{n, h * w, c}));
}

Tensor Gemma3nModel::audio_features(const Tensor& mel, const Tensor& mask, DType dtype) const {
    const auto [enc, reduced] = audio_tower.forward(mel.to_dtype(dtype), mask);
    (void)reduced;
    Tensor x = embed_audio.embed_soft_features(enc);
    const std::size_t n = x.dim(0), t = x.dim(1), want = config.audio_soft_tokens_per_image;
    if (t >= want) return x;
    const auto& a = config.audio_config;
    const std::uint32_t last = static_cast<std::uint32_t>(a.vocab_offset + static_cast<std::int64_t>(a.vocab_size) - 1);
    const Tensor pad = embed_audio.embed_hard_tokens(tensor::from_vector(std::vector<std::uint32_t>{last}, Shape{1}, x.device()))
                           .unsqueeze(0)
                           .broadcast_as(Shape{n, want - t, x.dim(2)})
                           .to_dtype(x.dtype());
    return tensor::cat({x, pad}, 1);
}

Tensor Gemma3nModel::forward_media(const Tensor& input_ids, const std::optional<Tensor>& pixel_values,
                                   const Gemma3nSpecificArgs& args, const std::vector<std::size_t>& seqlen_offsets,
                                   ContextLens context_lens) {
    Tensor embeds = text->embed_tokens.forward(input_ids);
    const bool audio = args.audio_mel && args.audio_mel_mask;
    if (pixel_values || audio) {
        const std::vector<float> ids = input_ids.to_dtype(DType::F32).flatten_all().to_vec<float>();
        const Tensor flat_ids = input_ids.flatten_all();
        const auto vision_start = static_cast<float>(config.vision_config.vocab_offset);
        const auto audio_start = static_cast<float>(config.audio_config.vocab_offset);
        const DType dtype = embeds.dtype();
        auto hard = [&](const Gemma3nModalityEmbedder& e, const std::vector<std::int64_t>& at) {
            if (at.empty()) return;
            const Tensor sel = tensor::index_select(flat_ids, tensor::from_vector(at, Shape{at.size()}, flat_ids.device()), 0);
            embeds = write_rows(embeds, at, e.embed_hard_tokens(sel));
        };
        if (pixel_values) {
            hard(embed_vision, token_positions(ids, [&](float x) { return x >= vision_start && x < audio_start; }));
            const Tensor& px = *pixel_values;
            const Tensor features = through_cache(
                px.dim(0), args.image_hashes, *encoder_cache_mutex, *encoder_cache,
                [&] { return image_features(px, dtype); },
                [&](std::size_t i) { return image_features(px.narrow(0, i, 1), dtype).squeeze(0); });
            embeds = write_rows(embeds, token_positions(ids, [](float x) { return x == static_cast<float>(kImageSoftToken); }),
                                features);
        }
        if (audio) {
            hard(embed_audio, token_positions(ids, [&](float x) { return x >= audio_start; }));
            const Tensor& mel = *args.audio_mel;
            const Tensor& mask = *args.audio_mel_mask;
            const Tensor features = through_cache(
                mel.dim(0), args.audio_hashes, *encoder_cache_mutex, *encoder_cache,
                [&] { return audio_features(mel, mask, dtype); },
                [&](std::size_t i) { return audio_features(mel.narrow(0, i, 1), mask.narrow(0, i, 1), dtype).squeeze(0); });
            embeds = write_rows(embeds, token_positions(ids, [](float x) { return x == static_cast<float>(kAudioSoftToken); }),
                                features);
        }
    }
    return text->forward(input_ids, per_layer_token_ids(input_ids), embeds, seqlen_offsets, std::move(context_lens));
}

std::vector<models::QuantizableLayer> Gemma3nModel::quantizable_layers() {
    Gemma3nTextDecoder& d = *text;
    std::vector<models::QuantizableLayer> out{{&d.lm_head, std::nullopt}};
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
        auto& a = d.layers[i].self_attn;
        auto& f = d.layers[i].mlp;
        for (QuantMethodHandle* l : {&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj, &f.gate_proj, &f.up_proj, &f.down_proj})
            out.push_back({l, i});
    }
    for (auto& p : d.altup_projections) out.push_back({&p, std::nullopt});
    for (auto& p : d.altup_unembed_projections) out.push_back({&p, std::nullopt});
    out.push_back({&d.per_layer_model_projection, std::nullopt});
    for (std::size_t j = 0; j < audio_tower.conformer.size(); ++j) {
        ConformerBlock& b = audio_tower.conformer[j];
        for (QuantMethodHandle* l :
             {&b.attn.q_proj, &b.attn.k_proj, &b.attn.v_proj, &b.attn.relative_position_embedding.pos_proj, &b.post,
              &b.ffw_layer_start.ffw_layer_1, &b.ffw_layer_start.ffw_layer_2, &b.ffw_layer_end.ffw_layer_1,
              &b.ffw_layer_end.ffw_layer_2, &b.lconv1d.linear_start, &b.lconv1d.linear_end})
            out.push_back({l, j});
    }
    out.push_back({&audio_tower.subsample_conv_projection.input_proj_linear, std::nullopt});
    out.push_back({&embed_vision.embedding_projection, std::nullopt});
    out.push_back({&embed_audio.embedding_projection, std::nullopt});
    return out;
}

models::ResidualTensors Gemma3nModel::residual_tensors() const {
    const Gemma3nTextDecoder& d = *text;
    const std::string root = "model.language_model.";
    models::ResidualTensors out{{root + "embed_tokens.weight", d.embed_tokens.embeddings},
                                {root + "embed_tokens_per_layer.weight", d.embed_tokens_per_layer.embeddings},
                                {root + "norm.weight", d.norm.weight},
                                {root + "per_layer_projection_norm.weight", d.per_layer_projection_norm.weight}};
    for (std::size_t i = 0; i < d.layers.size(); ++i) {
        const Gemma3nTextLayer& l = d.layers[i];
        const std::string p = root + "layers." + std::to_string(i) + ".";
        auto add = [&](const std::string& name, const Tensor& t) { out.emplace_back(p + name, t); };
        add("input_layernorm.weight", l.input_layernorm.weight);
        add("post_attention_layernorm.weight", l.post_attention_layernorm.weight);
        add("pre_feedforward_layernorm.weight", l.pre_feedforward_layernorm.weight);
        add("post_feedforward_layernorm.weight", l.post_feedforward_layernorm.weight);
        add("post_per_layer_input_norm.weight", l.post_per_layer_input_norm.weight);
        add("self_attn.q_norm.weight", l.self_attn.q_norm.weight);
        add("self_attn.k_norm.weight", l.self_attn.k_norm.weight);
        add("self_attn.v_norm.weight", l.self_attn.v_norm.weight);
        add("altup.correct_output_scale", l.altup.correct_output_scale);
        add("altup.correction_coefs.weight", l.altup.correction_coefs.weight);
        add("altup.prediction_coefs.weight", l.altup.prediction_coefs.weight);
        add("altup.modality_router.weight", l.altup.modality_router.weight);
        add("altup.router_norm.weight", l.altup.router_norm.weight);
        add("laurel.linear_left.weight", l.laurel.linear_left.weight);
        add("laurel.linear_right.weight", l.laurel.linear_right.weight);
        add("laurel.post_laurel_norm.weight", l.laurel.post_laurel_norm.weight);
        add("per_layer_input_gate.weight", l.per_layer_input_gate.weight);
        add("per_layer_projection.weight", l.per_layer_projection.weight);
    }
    const std::string at = "model.audio_tower.";
    for (const auto* blk : {&audio_tower.subsample_conv_projection.conv_0, &audio_tower.subsample_conv_projection.conv_1}) {
        const std::string p = at + "subsample_conv_projection." +
                              (blk == &audio_tower.subsample_conv_projection.conv_0 ? "conv_0" : "conv_1");
        out.emplace_back(p + ".conv.weight", blk->conv.weight);
        out.emplace_back(p + ".norm.weight", blk->norm.weight);
    }
    for (std::size_t j = 0; j < audio_tower.conformer.size(); ++j) {
        const ConformerBlock& b = audio_tower.conformer[j];
        const std::string p = at + "conformer." + std::to_string(j) + ".";
        auto add = [&](const std::string& name, const Tensor& t) { out.emplace_back(p + name, t); };
        add("attention.pre_attn_norm.weight", b.pre_attn_norm.weight);
        add("attention.post_norm.weight", b.post_norm.weight);
        add("attention.attn.per_dim_scale", b.attn.per_dim_scale);
        add("attention.attn.local_causal_valid_mask", b.attn.local_causal_valid_mask);
        add("attention.attn.invalid_logits_tensor", b.attn.invalid_logits_tensor);
        add("attention.attn.per_dim_scale_softplus", b.attn.per_dim_scale_softplus);
        add("attention.attn.relative_position_embedding.inv_timescales", b.attn.relative_position_embedding.inv_timescales);
        add("attention.attn.relative_position_embedding.pos_indices", b.attn.relative_position_embedding.pos_indices);
        add("ffw_layer_start.pre_layer_norm.weight", b.ffw_layer_start.pre_layer_norm.weight);
        add("ffw_layer_start.post_layer_norm.weight", b.ffw_layer_start.post_layer_norm.weight);
        add("ffw_layer_end.pre_layer_norm.weight", b.ffw_layer_end.pre_layer_norm.weight);
        add("ffw_layer_end.post_layer_norm.weight", b.ffw_layer_end.post_layer_norm.weight);
        add("lconv1d.pre_layer_norm.weight", b.lconv1d.pre_layer_norm.weight);
        add("lconv1d.conv_norm.weight", b.lconv1d.conv_norm.weight);
        add("lconv1d.depthwise_conv1d.weight", b.lconv1d.depthwise_conv1d.weight);
        add("norm.weight", b.norm.weight);
    }
    for (auto& [n, t] : gemma3n_vision_residual_tensors(vision_tower)) out.emplace_back("model.vision_tower.timm_model." + n, t);
    for (auto [name, e] : {std::pair{"model.embed_vision.", &embed_vision}, std::pair{"model.embed_audio.", &embed_audio}}) {
        const std::string p = name;
        out.emplace_back(p + "embedding.weight", e->embedding.embeddings);
        out.emplace_back(p + "hard_embedding_norm.weight", e->hard_embedding_norm.weight);
        out.emplace_back(p + "soft_embedding_norm.weight", e->soft_embedding_norm.weight);
        out.emplace_back(p + "embedding_post_projection_norm.weight", e->embedding_post_projection_norm.weight);
    }
    return out;
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
