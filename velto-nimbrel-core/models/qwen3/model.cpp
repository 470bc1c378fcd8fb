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
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    const std::size_t head_dim = head_dim_of(cfg.head_dim, cfg.hidden_size, cfg.num_attention_heads);
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim,
                                               cfg.max_position_embeddings, d, true, weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(ctx, cfg.num_hidden_layers, [&](std::size_t i) {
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
        load_block_norms(b, ctx, i, vb, cfg.hidden_size, cfg.rms_norm_eps);
        return b;
    });
    load_final_norm(m->ends, ctx, model, "norm", cfg.hidden_size, cfg.rms_norm_eps);
    m->ends.lm_head = load_lm_head(ctx, cfg.tie_word_embeddings, m->ends.embed_tokens.table, cfg.hidden_size,
                                   cfg.vocab_size, cfg.quantization_config, weights);
    CacheWindows windows;
    for (const auto& b : m->layers) windows.push_back(b.self_attn.params.sliding_window);
    finish_decoder(m->ends, ctx, windows, usual_shape(cfg, head_dim));
    m->sliding_window = cfg.sliding_window;
    return m;
}

std::vector<QuantizableLayer> Qwen3Model::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        return with_mlp_layers({&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}, *b.mlp);
    });
}

void add_head_norms(ResidualTensors& out, const std::string& prefix, const AttentionBlock& a) {
    add_norm(out, prefix + ".self_attn.q_norm", a.q_norm);
    add_norm(out, prefix + ".self_attn.k_norm", a.k_norm);
}

ResidualTensors Qwen3Model::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", [](ResidualTensors& out, const std::string& p,
                                                             const DecoderBlock& b) {
        add_block_norms(out, p, b);
        add_head_norms(out, p, b.self_attn);
    });
}

Tensor Qwen3Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    // One mask per layer kind: a full layer's prompt sees every earlier key.
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        return pre_norm_block(
            L, x, [&](const Tensor& h) { return attention_forward(L.self_attn, h, cache, mask, seqlen_offsets); },
            [&](const Tensor& h) { return L.mlp->forward(h); });
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::qwen3
