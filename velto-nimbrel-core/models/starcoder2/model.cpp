#include "velto-nimbrel-core/models/starcoder2/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <string>

namespace velto_nimbrel_core::models::starcoder2 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::starcoder2";

DecoderBlock layer_new(const Config& cfg, std::size_t i, const ShardedWeights& layers_vb, const LoadingMetadata& ctx,
                       const RotaryTables<layers::RotaryEmbedding>& rotary, AttentionImplementation attention) {
    const std::size_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
    const std::size_t head_dim = hidden / heads;
    const bool bias = cfg.use_bias;
    DecoderBlock b;
    b.self_attn.rotary = rotary_for(rotary, layer_device(ctx, i));
    if (attention == AttentionImplementation::PagedAttention) {
        try {
            quantized_llama::refuse_paged_attention_build();
        } catch (const base::Error& e) {
            base::fail("PagedAttention creation failed: {}", e.what());
        }
    }
    const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
    const ShardedWeights vb = layers_vb.push_prefix_index(i);
    const ShardedWeights a = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
    const auto& q = cfg.quantization_config;
    b.self_attn.q_proj = column_parallel(hidden, heads * head_dim, bias, q, comm, a.push_prefix("q_proj"));
    b.self_attn.k_proj = column_parallel(hidden, kv * head_dim, bias, q, comm, a.push_prefix("k_proj"));
    b.self_attn.v_proj = column_parallel(hidden, kv * head_dim, bias, q, comm, a.push_prefix("v_proj"));
    b.self_attn.o_proj = row_parallel(heads * head_dim, hidden, bias, q, comm, a.push_prefix("o_proj"));
    b.self_attn.num_heads = heads;
    b.self_attn.num_kv_heads = kv;
    b.self_attn.head_dim = head_dim;
    b.self_attn.params = attention_params(heads, kv, head_dim, cfg.sliding_window);
    b.mlp = starcoder2_mlp_new(cfg, on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq), comm);
    load_block_norms(b, ctx, i, vb, hidden, cfg.norm_epsilon);
    return b;
}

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

}  // namespace

Tensor Starcoder2Mlp::forward(const Tensor& x) const {
    return second_->forward_with_act_cast(layers::activation_forward(act_, first_->forward_with_act_cast(x)));
}

std::unique_ptr<Starcoder2Mlp> starcoder2_mlp_new(const Config& cfg, const ShardedWeights& vb,
                                                  const velto_nimbrel_quant::Comm& comm) {
    const auto& q = cfg.quantization_config;
    QuantMethodHandle c_fc =
        column_parallel(cfg.hidden_size, cfg.intermediate_size, cfg.use_bias, q, comm, vb.push_prefix("c_fc"));
    QuantMethodHandle c_proj =
        row_parallel(cfg.intermediate_size, cfg.hidden_size, cfg.use_bias, q, comm, vb.push_prefix("c_proj"));
    return std::make_unique<Starcoder2Mlp>(cfg.hidden_act, cfg.hidden_size, cfg.intermediate_size, std::move(c_fc),
                                           std::move(c_proj));
}

std::unique_ptr<Starcoder2Model> starcoder2_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                      LoadingMetadata ctx, AttentionImplementation attention) {
    return starcoder2_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Starcoder2Model> starcoder2_model_new(const Config& cfg, const ShardedWeights& weights,
                                                      LoadingMetadata ctx, AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Starcoder2Model>();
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
    load_final_norm(m->ends, ctx, model, "norm", cfg.hidden_size, cfg.norm_epsilon, true);
    // Always the embedding table: a stored head is never read.
    m->ends.lm_head = load_lm_head(ctx, true, m->ends.embed_tokens.table, cfg.hidden_size, cfg.vocab_size,
                                   std::nullopt, weights);
    finish_decoder(m->ends, ctx, CacheWindows(cfg.num_hidden_layers, cfg.sliding_window),
                   usual_shape(cfg, head_dim));
    m->sliding_window = cfg.sliding_window;
    return m;
}

std::vector<QuantizableLayer> Starcoder2Model::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        return with_mlp_layers({&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}, *b.mlp);
    });
}

ResidualTensors Starcoder2Model::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", add_block_norms<DecoderBlock>);
}

Tensor Starcoder2Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                                const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        return pre_norm_block(
            L, x, [&](const Tensor& h) { return attention_forward(L.self_attn, h, cache, mask, seqlen_offsets); },
            [&](const Tensor& h) { return L.mlp->forward(h); });
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::starcoder2
