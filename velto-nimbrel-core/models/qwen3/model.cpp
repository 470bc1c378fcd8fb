#include "velto-nimbrel-core/models/qwen3/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"

#include <algorithm>
#include <string>

namespace velto_nimbrel_core::models::qwen3 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::qwen3";

}  // namespace

std::size_t head_dim_of(std::optional<std::uint64_t> head_dim, std::size_t hidden_size, std::size_t num_heads) {
    return head_dim ? static_cast<std::size_t>(*head_dim) : hidden_size / num_heads;
}

bool is_sliding_layer(bool use_sliding_window, std::optional<std::uint64_t> sliding_window,
                      std::uint64_t max_window_layers, std::size_t i) {
    return use_sliding_window && sliding_window && i >= max_window_layers;
}

AttentionBlock attention_new(const AttentionShape& s, const std::optional<QuantizationConfig>& config,
                             const velto_nimbrel_quant::Comm& comm, const ShardedWeights& vb, const ShardedWeights& norms_vb,
                             std::shared_ptr<const layers::RotaryEmbedding> rotary) {
    AttentionBlock a;
    const std::size_t q_out = s.num_heads * s.head_dim, kv_out = s.num_kv_heads * s.head_dim;
    a.q_proj = column_parallel(s.hidden_size, q_out, false, config, comm, vb.push_prefix("q_proj"));
    a.k_proj = column_parallel(s.hidden_size, kv_out, false, config, comm, vb.push_prefix("k_proj"));
    a.v_proj = column_parallel(s.hidden_size, kv_out, false, config, comm, vb.push_prefix("v_proj"));
    a.o_proj = row_parallel(q_out, s.hidden_size, false, config, comm, vb.push_prefix("o_proj"));
    a.q_norm = layers::load_rms_norm(s.head_dim, s.rms_norm_eps, norms_vb.push_prefix("q_norm"));
    a.k_norm = layers::load_rms_norm(s.head_dim, s.rms_norm_eps, norms_vb.push_prefix("k_norm"));
    a.rotary = std::move(rotary);
    a.num_heads = s.num_heads;
    a.num_kv_heads = s.num_kv_heads;
    a.head_dim = s.head_dim;
    a.params = attention_params(s.num_heads, s.num_kv_heads, s.head_dim, s.sliding_window);
    return a;
}

Tensor attention_forward(const AttentionBlock& a, const Tensor& h, kv_cache::KvCache& cache,
                         const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    Tensor q = split_heads(a.q_proj->forward_with_act_cast(h), b, s, a.num_heads, a.head_dim);
    Tensor k = split_heads(a.k_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    const Tensor v = split_heads(a.v_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    q = layers::rms_norm_forward(a.q_norm, q.contiguous());
    k = layers::rms_norm_forward(a.k_norm, k.contiguous());
    std::tie(q, k) = a.rotary->forward(q, k, seqlen_offsets);
    const auto [k_all, v_all] = cache.append(k, v);
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params);
    return a.o_proj->forward_with_act_cast(merge_heads(y, b, s));
}

std::unique_ptr<Qwen3Model> qwen3_model_new(std::string_view config_text, const ShardedWeights& weights,
    LoadingMetadata ctx, AttentionImplementation attention) {
    return qwen3_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Qwen3Model> qwen3_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
    AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Qwen3Model>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens =
        layers::load_embedding(cfg.vocab_size, cfg.hidden_size,
                               on_non_mapped_device(ctx, model.push_prefix("embed_tokens"), false),
                               cfg.quantization_config);
    const std::size_t head_dim = head_dim_of(cfg.head_dim, cfg.hidden_size, cfg.num_attention_heads);
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim,
                                               cfg.max_position_embeddings, d, true, weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    std::vector<kv_cache::LayerCacheKind> kinds;
    m->layers.reserve(cfg.num_hidden_layers);
    LayerProgress bar = layer_progress_iter("Loading repeating layers", ctx.progress, 0, cfg.num_hidden_layers);
    while (const auto next = layer_progress_next(bar)) {
        const std::size_t i = *next;
        const bool sliding = is_sliding_layer(cfg.use_sliding_window, cfg.sliding_window, cfg.max_window_layers, i);
        DecoderBlock b;
        auto table = rotary_for(rotary, layer_device(ctx, i));
        if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
        const ShardedWeights vb = layers_vb.push_prefix_index(i);
        const ShardedWeights a = vb.push_prefix("self_attn");
        const AttentionShape shape{cfg.hidden_size, cfg.num_attention_heads, cfg.num_key_value_heads, head_dim,
                                   cfg.rms_norm_eps, sliding ? cfg.sliding_window : std::nullopt};
        b.self_attn = attention_new(shape, cfg.quantization_config, layer_comm(ctx, i), on_layer_device(ctx, i, a, ctx.loading_isq),
                                    on_layer_device(ctx, i, a, false), std::move(table));
        b.mlp = std::make_unique<layers::Mlp>(layers::Mlp::create(
            on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq), cfg.hidden_size, cfg.intermediate_size,
            cfg.quantization_config, cfg.hidden_act));
        b.input_layernorm = layers::load_rms_norm(cfg.hidden_size, cfg.rms_norm_eps,
                                                  on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
        b.post_attention_layernorm = layers::load_rms_norm(
            cfg.hidden_size, cfg.rms_norm_eps, on_layer_device(ctx, i, vb.push_prefix("post_attention_layernorm"), false));
        m->layers.push_back(std::move(b));
        kinds.push_back(sliding ? kv_cache::LayerCacheKind{kv_cache::LayerCacheKind::Tag::SlidingAttention,
                                                           static_cast<std::size_t>(*cfg.sliding_window)}
                                : kv_cache::LayerCacheKind{kv_cache::LayerCacheKind::Tag::FullAttention,
                                                           cfg.max_position_embeddings});
    }
    m->ends.norm = layers::load_rms_norm(cfg.hidden_size, cfg.rms_norm_eps,
                                         on_non_mapped_device(ctx, model.push_prefix("norm"), false));
    m->ends.lm_head = load_lm_head(ctx, cfg.tie_word_embeddings, m->ends.embed_tokens.table, cfg.hidden_size,
                                   cfg.vocab_size, cfg.quantization_config, weights);
    m->ends.cache = std::make_unique<kv_cache::ModelCache>(kv_cache::NormalCache::from_layer_types(std::move(kinds)));
    m->ends.shape = ModelShape(ModelShapeRecord{.sliding_window = cfg.sliding_window, .max_seq_len = cfg.max_position_embeddings, .num_layers = cfg.num_hidden_layers, .hidden_size = cfg.hidden_size, .kv_head_count = std::max<std::size_t>(cfg.num_key_value_heads, 1), .attn_head_count = cfg.num_attention_heads, .key_width = head_dim, .value_width = head_dim});
    m->sliding_window = cfg.sliding_window;
    m->ends.mapper = std::move(ctx.mapper);
    m->ends.device = ctx.real_device;
    m->ends.max_seq_len = cfg.max_position_embeddings;
    return m;
}

std::vector<QuantizableLayer> Qwen3Model::quantizable_layers() {
    std::vector<QuantizableLayer> out{{&ends.lm_head, std::nullopt}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto& a = layers[i].self_attn;
        for (QuantMethodHandle* l : {&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}) out.push_back({l, i});
        for (QuantMethodHandle* l : layers[i].mlp->quantizable_layers()) out.push_back({l, i});
    }
    return out;
}

ResidualTensors Qwen3Model::residual_tensors() const {
    ResidualTensors out{{"model.embed_tokens.weight", ends.embed_tokens.table}};
    add_norm(out, "model.norm", ends.norm);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        add_norm(out, p + ".input_layernorm", layers[i].input_layernorm);
        add_norm(out, p + ".post_attention_layernorm", layers[i].post_attention_layernorm);
        add_norm(out, p + ".self_attn.q_norm", layers[i].self_attn.q_norm);
        add_norm(out, p + ".self_attn.k_norm", layers[i].self_attn.k_norm);
    }
    return out;
}

std::vector<std::unique_ptr<layers::FeedForwardLayer>*> Qwen3Model::block_mlps() {
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> out;
    for (auto& l : layers) out.push_back(&l.mlp);
    return out;
}

Tensor Qwen3Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    const Tensor xs = ends.embed_tokens.forward(input_ids);
    // One mask per layer kind: a full layer's prompt sees every earlier key.
    std::vector<std::optional<std::size_t>> windows;
    for (const auto& l : layers) windows.push_back(l.self_attn.params.sliding_window);
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        const Tensor x1 = attention_forward(L.self_attn, layers::rms_norm_forward(L.input_layernorm, x), cache, mask,
                                            seqlen_offsets) + x;
        return L.mlp->forward(layers::rms_norm_forward(L.post_attention_layernorm, x1)) + x1;
    };
    return run_decoder(ends, xs, input_ids, seqlen_offsets, std::move(context_lens), paged, windows, step);
}

}  // namespace velto_nimbrel_core::models::qwen3
