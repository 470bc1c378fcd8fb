#include "velto-nimbrel-core/models/phi2/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace velto_nimbrel_core::models::phi2 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::phi2";

// The rotary over the leading `width` features of each head; the rest pass.
std::pair<Tensor, Tensor> partial_rotary(const AttentionBlock& a, const Tensor& q, const Tensor& k,
                                         const std::vector<std::size_t>& offsets) {
    if (a.rotary_width == a.head_dim) return a.rotary->forward(q.contiguous(), k.contiguous(), offsets);
    const std::size_t w = a.rotary_width, rest = a.head_dim - w;
    auto [qr, kr] = a.rotary->forward(q.narrow(3, 0, w).contiguous(), k.narrow(3, 0, w).contiguous(), offsets);
    return {tensor::cat({qr, q.narrow(3, w, rest)}, 3).contiguous(), tensor::cat({kr, k.narrow(3, w, rest)}, 3).contiguous()};
}

Tensor attention_forward(const AttentionBlock& a, const Tensor& h, kv_cache::KvCache& cache,
                         const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    Tensor q = split_heads(a.q_proj->forward_with_act_cast(h), b, s, a.num_heads, a.head_dim);
    Tensor k = split_heads(a.k_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    const Tensor v = split_heads(a.v_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    if (a.q_layernorm && a.k_layernorm) {
        q = a.q_layernorm->forward(q.contiguous());
        k = a.k_layernorm->forward(k.contiguous());
    }
    std::tie(q, k) = partial_rotary(a, q, k, seqlen_offsets);
    const auto [k_all, v_all] = cache.append(k, v);
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params);
    return a.dense->forward_with_act_cast(merge_heads(y, b, s));
}

}  // namespace

std::size_t rotary_width(std::size_t head_dim, double partial_rotary_factor) {
    const double w = static_cast<double>(head_dim) * partial_rotary_factor;
    if (!(w > 0)) return 0;
    if (w >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(w);
}

Tensor Phi2Mlp::forward(const Tensor& x) const {
    return second_->forward_with_act_cast(layers::activation_forward(act_, first_->forward_with_act_cast(x)));
}

std::unique_ptr<Phi2Mlp> phi2_mlp_new(const Config& cfg, const ShardedWeights& vb, const velto_nimbrel_quant::Comm& comm) {
    const auto& q = cfg.quantization_config;
    QuantMethodHandle fc1 = column_parallel(cfg.hidden_size, cfg.intermediate_size, true, q, comm, vb.push_prefix("fc1"));
    QuantMethodHandle fc2 = row_parallel(cfg.intermediate_size, cfg.hidden_size, true, q, comm, vb.push_prefix("fc2"));
    return std::make_unique<Phi2Mlp>(cfg.hidden_act, cfg.hidden_size, cfg.intermediate_size, std::move(fc1),
                                     std::move(fc2));
}

std::unique_ptr<Phi2Model> phi2_model_new(std::string_view config_text, const ShardedWeights& weights,
    LoadingMetadata ctx, AttentionImplementation attention) {
    return phi2_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Phi2Model> phi2_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
    AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    const std::size_t kv_heads = cfg.num_key_value_heads.value_or(cfg.num_attention_heads);
    check_attention_heads(cfg.num_attention_heads, kv_heads);
    if (cfg.tie_word_embeddings) base::fail("Phi-2 has no tied output head: `tie_word_embeddings` must be false");
    auto m = std::make_unique<Phi2Model>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    // Read before any block, so that a broken final norm fails before the layers.
    load_final_norm(m->ends, ctx, model, "final_layernorm", cfg.hidden_size, cfg.layer_norm_eps, true);
    const std::size_t heads = cfg.num_attention_heads, hidden = cfg.hidden_size;
    const std::size_t head_dim = hidden / heads;
    const std::size_t rot = rotary_width(head_dim, cfg.partial_rotary_factor);
    if (rot > head_dim || rot % 2 != 0)
        base::fail("partial_rotary_factor {} gives a rotary width of {} for heads of {}", cfg.partial_rotary_factor, rot,
                   head_dim);
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(cfg.rope_theta, rot, cfg.max_position_embeddings, d, true,
                                               weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(ctx, cfg.num_hidden_layers, [&](std::size_t i) {
        DecoderBlock b;
        b.self_attn.rotary = rotary_for(rotary, layer_device(ctx, i));
        if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
        const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
        const ShardedWeights vb = layers_vb.push_prefix_index(i);
        const ShardedWeights a = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
        const auto& q = cfg.quantization_config;
        b.self_attn.q_proj = column_parallel(hidden, heads * head_dim, true, q, comm, a.push_prefix("q_proj"));
        b.self_attn.k_proj = column_parallel(hidden, kv_heads * head_dim, true, q, comm, a.push_prefix("k_proj"));
        b.self_attn.v_proj = column_parallel(hidden, kv_heads * head_dim, true, q, comm, a.push_prefix("v_proj"));
        b.self_attn.dense = row_parallel(heads * head_dim, hidden, true, q, comm, a.push_prefix("dense"));
        if (cfg.qk_layernorm) {
            b.self_attn.q_layernorm = layers::load_layer_norm(head_dim, cfg.layer_norm_eps, a.push_prefix("q_layernorm"));
            b.self_attn.k_layernorm = layers::load_layer_norm(head_dim, cfg.layer_norm_eps, a.push_prefix("k_layernorm"));
        }
        b.self_attn.num_heads = heads;
        b.self_attn.num_kv_heads = kv_heads;
        b.self_attn.head_dim = head_dim;
        b.self_attn.rotary_width = rot;
        b.self_attn.params = attention_params(heads, kv_heads, head_dim, std::nullopt);
        b.mlp = phi2_mlp_new(cfg, on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq), comm);
        load_norm(b.input_layernorm, hidden, cfg.layer_norm_eps,
                  on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
        return b;
    });
    m->ends.lm_head = load_lm_head(ctx, false, m->ends.embed_tokens.table, hidden, cfg.vocab_size,
                                   cfg.quantization_config, weights);
    finish_decoder(m->ends, ctx, CacheWindows(cfg.num_hidden_layers),
                   {.sliding_window = std::nullopt, .max_seq_len = cfg.max_position_embeddings,
                    .num_layers = cfg.num_hidden_layers, .hidden_size = hidden, .kv_head_count = kv_heads,
                    .attn_head_count = heads, .key_width = head_dim, .value_width = head_dim});
    return m;
}

std::vector<QuantizableLayer> Phi2Model::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        return with_mlp_layers({&a.q_proj, &a.k_proj, &a.v_proj, &a.dense}, *b.mlp);
    });
}

ResidualTensors Phi2Model::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "final_layernorm", [](ResidualTensors& out, const std::string& p,
                                                                        const DecoderBlock& b) {
        add_norm(out, p + ".input_layernorm", b.input_layernorm);
        if (b.self_attn.q_layernorm) add_norm(out, p + ".self_attn.q_layernorm", *b.self_attn.q_layernorm);
        if (b.self_attn.k_layernorm) add_norm(out, p + ".self_attn.k_layernorm", *b.self_attn.k_layernorm);
    });
}

Tensor Phi2Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                          ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                          const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    // Attention and MLP read the same normed input, in parallel.
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        const Tensor h = L.input_layernorm.forward(x);
        return (attention_forward(L.self_attn, h, cache, mask, seqlen_offsets) + L.mlp->forward(h)) + x;
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::phi2
