#include "velto-nimbrel-core/models/qwen2/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"

#include <algorithm>
#include <string>

namespace velto_nimbrel_core::models::qwen2 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::qwen2";

DecoderBlock layer_new(const Config& cfg, std::size_t i, const ShardedWeights& layers_vb, const LoadingMetadata& ctx,
                       const RotaryTables<layers::RotaryEmbedding>& rotary, AttentionImplementation attention) {
    const std::size_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
    const std::size_t head_dim = hidden / heads;
    DecoderBlock b;
    b.self_attn.rotary = rotary_for(rotary, layer_device(ctx, i));
    if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
    const ShardedWeights vb = layers_vb.push_prefix_index(i);
    const ShardedWeights a = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
    const auto& q = cfg.quantization_config;
    const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
    b.self_attn.q_proj = column_parallel(hidden, heads * head_dim, true, q, comm, a.push_prefix("q_proj"));
    b.self_attn.k_proj = column_parallel(hidden, kv * head_dim, true, q, comm, a.push_prefix("k_proj"));
    b.self_attn.v_proj = column_parallel(hidden, kv * head_dim, true, q, comm, a.push_prefix("v_proj"));
    b.self_attn.o_proj = row_parallel(heads * head_dim, hidden, false, q, comm, a.push_prefix("o_proj"));
    b.self_attn.num_heads = heads;
    b.self_attn.num_kv_heads = kv;
    b.self_attn.head_dim = head_dim;
    b.self_attn.params = attention_params(heads, kv, head_dim, cfg.sliding_window);
    b.mlp = std::make_unique<layers::Mlp>(layers::Mlp::create(
        on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq), hidden, cfg.intermediate_size, q,
        cfg.hidden_act));
    load_block_norms(b, ctx, i, vb, hidden, cfg.rms_norm_eps);
    return b;
}

}  // namespace

Tensor attention_forward(const AttentionBlock& a, const Tensor& h, kv_cache::KvCache& cache,
                         const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    Tensor q = split_heads(a.q_proj->forward_with_act_cast(h), b, s, a.num_heads, a.head_dim);
    Tensor k = split_heads(a.k_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    const Tensor v = split_heads(a.v_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    std::tie(q, k) = a.rotary->forward(q, k, seqlen_offsets);
    const auto [k_all, v_all] = cache.append(k, v);
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params);
    return a.o_proj->forward_with_act_cast(merge_heads(y, b, s));
}

std::unique_ptr<Qwen2Model> qwen2_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
                                            AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Qwen2Model>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    const std::size_t head_dim = cfg.hidden_size / cfg.num_attention_heads;
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim,
                                               cfg.max_position_embeddings, d, true, weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(
        ctx, cfg.num_hidden_layers, [&](std::size_t i) { return layer_new(cfg, i, layers_vb, ctx, rotary, attention); });
    load_final_norm(m->ends, ctx, model, "norm", cfg.hidden_size, cfg.rms_norm_eps);
    m->ends.lm_head = load_lm_head(ctx, cfg.tie_word_embeddings, m->ends.embed_tokens.table, cfg.hidden_size,
                                   cfg.vocab_size, cfg.quantization_config, weights);
    // The window narrows the masks only: every layer caches the whole context.
    finish_decoder(m->ends, ctx, CacheWindows(cfg.num_hidden_layers), usual_shape(cfg, head_dim));
    m->sliding_window = cfg.sliding_window;
    return m;
}

std::vector<QuantizableLayer> Qwen2Model::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        return with_mlp_layers({&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}, *b.mlp);
    });
}

ResidualTensors Qwen2Model::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", add_block_norms<DecoderBlock>);
}

Tensor Qwen2Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    return forward_embeds(input_ids, ends.embed_tokens.forward(input_ids), seqlen_offsets, std::move(context_lens),
                          paged);
}

Tensor Qwen2Model::forward_embeds(const Tensor& input_ids, const Tensor& input_embeds,
                                  const std::vector<std::size_t>& seqlen_offsets, ContextLens context_lens,
                                  const PagedAttentionInputMetadata* paged) {
    const std::vector<std::optional<std::size_t>> windows(layers.size(), sliding_window);
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        return pre_norm_block(
            layers[i], x, [&](const Tensor& h) { return attention_forward(layers[i].self_attn, h, cache, mask, seqlen_offsets); },
            [&](const Tensor& h) { return layers[i].mlp->forward(h); });
    };
    return run_decoder(ends, input_embeds, input_ids, seqlen_offsets, std::move(context_lens), paged, windows, step);
}

}  // namespace velto_nimbrel_core::models::qwen2
