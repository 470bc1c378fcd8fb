#include "velto-nimbrel-core/models/phi3/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/models/phi3/rotary.hpp"

#include "platform/base/error.hpp"

#include <string>

namespace velto_nimbrel_core::models::phi3 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::phi3";

DecoderBlock layer_new(const Config& cfg, std::size_t i, const ShardedWeights& layers_vb, const LoadingMetadata& ctx,
                       const RotaryTables<layers::PhiRotaryEmbedding>& rotary, AttentionImplementation attention) {
    const std::size_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
    const std::size_t head_dim = hidden / heads;
    DecoderBlock b;
    b.self_attn.rotary = rotary_for(rotary, layer_device(ctx, i));
    if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
    const ShardedWeights vb = layers_vb.push_prefix_index(i);
    const ShardedWeights a = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
    const auto& q = cfg.quantization_config;
    b.self_attn.qkv_proj = projection(hidden, (heads + 2 * kv) * head_dim, false, q, a.push_prefix("qkv_proj"));
    b.self_attn.o_proj = projection(heads * head_dim, hidden, false, q, a.push_prefix("o_proj"));
    b.self_attn.num_heads = heads;
    b.self_attn.num_kv_heads = kv;
    b.self_attn.head_dim = head_dim;
    b.self_attn.params = attention_params(heads, kv, head_dim, cfg.sliding_window);
    b.mlp = phi3_mlp_new(cfg, on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq));
    load_block_norms(b, ctx, i, vb, hidden, cfg.rms_norm_eps);
    return b;
}

Tensor attention_forward(const AttentionBlock& a, const Tensor& h, kv_cache::KvCache& cache,
                         const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets,
                         const std::vector<std::size_t>& position_ids) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    const Tensor qkv = a.qkv_proj->forward_with_act_cast(h);
    const std::size_t nq = a.num_heads * a.head_dim, nkv = a.num_kv_heads * a.head_dim;
    Tensor q = split_heads(qkv.narrow(2, 0, nq), b, s, a.num_heads, a.head_dim);
    Tensor k = split_heads(qkv.narrow(2, nq, nkv), b, s, a.num_kv_heads, a.head_dim);
    const Tensor v = split_heads(qkv.narrow(2, nq + nkv, nkv), b, s, a.num_kv_heads, a.head_dim);
    std::tie(q, k) = a.rotary->forward(q.contiguous(), k.contiguous(), seqlen_offsets, position_ids);
    const auto [k_all, v_all] = cache.append(k, v.contiguous());
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params);
    return a.o_proj->forward_with_act_cast(merge_heads(y, b, s));
}

}  // namespace

Tensor Phi3Mlp::forward(const Tensor& x) const {
    const Tensor y = first_->forward_with_act_cast(x);
    const std::size_t last = y.rank() - 1, inter = sizes_[1];
    const Tensor gate = y.narrow(last, 0, inter);
    const Tensor up = y.narrow(last, inter, inter);
    return second_->forward_with_act_cast(layers::activation_mul(gate.contiguous(), up.contiguous(), act_));
}

std::unique_ptr<Phi3Mlp> phi3_mlp_new(const Config& cfg, const ShardedWeights& vb) {
    const auto& q = cfg.quantization_config;
    QuantMethodHandle gate_up = projection(cfg.hidden_size, 2 * cfg.intermediate_size, false, q,
                                           vb.push_prefix("gate_up_proj"));
    QuantMethodHandle down = projection(cfg.intermediate_size, cfg.hidden_size, false, q, vb.push_prefix("down_proj"));
    return std::make_unique<Phi3Mlp>(cfg.hidden_act, cfg.hidden_size, cfg.intermediate_size, std::move(gate_up),
                                     std::move(down));
}

std::unique_ptr<Phi3Model> phi3_model_new(std::string_view config_text, const ShardedWeights& weights,
                                          LoadingMetadata context, AttentionImplementation attention) {
    return phi3_model_new(json::read<Config>(config_text), weights, std::move(context), attention);
}

std::unique_ptr<Phi3Model> phi3_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
                                          AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Phi3Model>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    const auto rotary = rotary_tables<layers::PhiRotaryEmbedding>(
        ctx, cfg.num_hidden_layers,
        [&](const tensor::Device& d) { return phi_rotary_embedding(weights.dtype(), cfg, d); });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(
        ctx, cfg.num_hidden_layers, [&](std::size_t i) { return layer_new(cfg, i, layers_vb, ctx, rotary, attention); });
    load_final_norm(m->ends, ctx, model, "norm", cfg.hidden_size, cfg.rms_norm_eps);
    // Never read with the checkpoint's quantisation method.
    m->ends.lm_head = load_lm_head(ctx, cfg.tie_word_embeddings, m->ends.embed_tokens.table, cfg.hidden_size,
                                   cfg.vocab_size, std::nullopt, weights);
    const std::size_t head_dim = cfg.hidden_size / cfg.num_attention_heads;
    finish_decoder(m->ends, ctx, CacheWindows(cfg.num_hidden_layers, cfg.sliding_window), usual_shape(cfg, head_dim));
    m->sliding_window = cfg.sliding_window;
    return m;
}

std::vector<QuantizableLayer> Phi3Model::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        return with_mlp_layers({&b.self_attn.qkv_proj, &b.self_attn.o_proj}, *b.mlp);
    });
}

ResidualTensors Phi3Model::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", add_block_norms<DecoderBlock>);
}

Tensor Phi3Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                          ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                          const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)flash;
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        return pre_norm_block(
            L, x,
            [&](const Tensor& h) {
                return attention_forward(L.self_attn, h, cache, mask, seqlen_offsets, position_ids);
            },
            [&](const Tensor& h) { return L.mlp->forward(h); });
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::phi3
