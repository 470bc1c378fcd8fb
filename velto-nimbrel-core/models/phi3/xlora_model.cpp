#include "velto-nimbrel-core/models/phi3/xlora_model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/models/phi3/rotary.hpp"
#include "velto-nimbrel-core/xlora/model_parts.hpp"
#include "velto-nimbrel-core/xlora/quantized_forward.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::phi3 {

using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::xlora_models::phi3";

xlora::QLoraLinear adapted(xlora::ProjectionBuilder& pb, const ShardedWeights& vb, std::size_t in, std::size_t out,
                           const std::string& prefix, std::size_t& count) {
    Tensor w = vb.get_sharded_2d(out, in, "weight", {}, vb.dtype());
    const xlora::AdapterWeights& a = pb.adapters();
    return xlora::QLoraLinear::create_dense(velto_nimbrel_quant::UnquantLinear::create(std::move(w)), in, out,
                                            *a.lora_config, a.weights, *a.ordering, prefix, count,
                                            a.preload_adapters);
}

}  // namespace

std::unique_ptr<XLoraPhi3Model> xlora_phi3_new(const Config& cfg, const ShardedWeights& weights,
                                               const xlora::AdapterWeights& adapters, LoadingMetadata ctx) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<XLoraPhi3Model>();
    const ShardedWeights model = weights.push_prefix("model");
    m->embed_tokens = layers::load_embedding(cfg.vocab_size, cfg.hidden_size,
                                             on_non_mapped_device(ctx, model.push_prefix("embed_tokens"), false),
                                             cfg.quantization_config);
    const auto rotary = rotary_tables<layers::PhiRotaryEmbedding>(
        ctx, cfg.num_hidden_layers,
        [&](const tensor::Device& d) { return phi_rotary_embedding(weights.dtype(), cfg, d); });
    const std::size_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
    const std::size_t head_dim = hidden / heads, inter = cfg.intermediate_size;
    xlora::ProjectionBuilder pb(adapters);
    std::size_t count = 0;
    m->layers.reserve(cfg.num_hidden_layers);
    for (std::size_t i = 0; i < cfg.num_hidden_layers; ++i) {
        XLoraPhi3Layer L;
        L.rotary = rotary_for(rotary, layer_device(ctx, i));
        const std::string p = fmt::format("model.layers.{}", i);
        const ShardedWeights vb = model.push_prefix("layers").push_prefix_index(i);
        const ShardedWeights attn = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
        const ShardedWeights mlp = on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq);
        L.qkv_proj = adapted(pb, attn.push_prefix("qkv_proj"), hidden, (heads + 2 * kv) * head_dim,
                             p + ".self_attn.qkv_proj", count);
        L.o_proj = adapted(pb, attn.push_prefix("o_proj"), heads * head_dim, hidden, p + ".self_attn.o_proj", count);
        L.params = attention_params(heads, kv, head_dim, cfg.sliding_window);
        L.gate_up_proj = adapted(pb, mlp.push_prefix("gate_up_proj"), hidden, 2 * inter, p + ".mlp.gate_up_proj", count);
        L.down_proj = adapted(pb, mlp.push_prefix("down_proj"), inter, hidden, p + ".mlp.down_proj", count);
        L.input_layernorm = layers::load_rms_norm(hidden, cfg.rms_norm_eps,
                                                  on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
        L.post_attention_layernorm = layers::load_rms_norm(
            hidden, cfg.rms_norm_eps, on_layer_device(ctx, i, vb.push_prefix("post_attention_layernorm"), false));
        L.num_heads = heads;
        L.num_kv_heads = kv;
        L.head_dim = head_dim;
        L.intermediate_size = inter;
        L.act = cfg.hidden_act;
        m->layers.push_back(std::move(L));
    }
    if (!adapters.xlora_config && !adapters.preload_adapters) {
        std::vector<xlora::QLoraLinear*> all;
        for (auto& L : m->layers)
            for (auto* q : {&L.qkv_proj, &L.o_proj, &L.down_proj, &L.gate_up_proj}) all.push_back(q);
        xlora::merge_projections(all, kLogTarget);
    }
    m->norm = layers::load_rms_norm(hidden, cfg.rms_norm_eps, on_non_mapped_device(ctx, model.push_prefix("norm"), false));
    const ShardedWeights head = on_non_mapped_device(
        ctx, cfg.tie_word_embeddings ? model.push_prefix("embed_tokens") : weights.push_prefix("lm_head"), ctx.loading_isq);
    m->lm_head = adapted(pb, head, hidden, cfg.vocab_size, "lm_head", count);
    xlora::refuse_adapted_head(m->lm_head, adapters);
    m->cache_ = std::make_unique<kv_cache::ModelCache>(kv_cache::FullCache(cfg.num_hidden_layers, true));
    m->classifier = adapters.xlora_config
                        ? std::optional<xlora::XLoraClassifier>(xlora::XLoraClassifier::create(
                              *adapters.xlora_config, count, adapters.lora_config->size(), weights, false))
                        : std::nullopt;
    m->sliding_window = cfg.sliding_window;
    m->mapper = std::move(ctx.mapper);
    m->device_ = ctx.real_device;
    m->dtype = weights.dtype();
    m->max_seq_len_ = cfg.max_position_embeddings;
    m->shape = ModelShape(ModelShapeRecord{.sliding_window = cfg.sliding_window, .max_seq_len = cfg.max_position_embeddings,
                           .num_layers = cfg.num_hidden_layers, .hidden_size = hidden, .kv_head_count = kv,
                           .attn_head_count = heads, .key_width = head_dim, .value_width = head_dim});
    return m;
}

Tensor XLoraPhi3Model::adapter_scaled_forward(const Tensor& input_ids, const Tensor& input_ids_full,
                                              const std::vector<std::size_t>& seqlen_offsets,
                                              const std::vector<std::size_t>& seqlen_offsets_full,
                                              bool full_sequence_mode,
                                              const std::optional<NonGranularState>& non_granular_state,
                                              std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                              std::vector<std::size_t> position_ids, const FlashParams&,
                                              const FlashParams&) {
    const xlora::InnerForward inner = [&](const xlora::PassArgs& a) {
        Tensor x = embed_tokens.forward(a.input_ids);
        auto list = xlora::lock_pass_list(xlora::full_cache_of(*cache_), a.is_full_pass, a.no_kv_cache);
        const xlora::KvPairsPastLength past(*list);
        const layers_masker::AttentionMask mask =
            layers_masker::make_causal_mask(a.input_ids, past, x.dtype(), sliding_window);
        const double gsw = xlora::global_scaling_weight(classifier);
        auto proj = [&](const xlora::QLoraLinear& p, const Tensor& in) {
            return p.lora_forward(in, a.scalings, gsw, a.is_scaling_pass);
        };
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const XLoraPhi3Layer& L = layers[i];
            if (mapper) x = mapper->map_to_layer_device(x, i);
            const Tensor h = layers::rms_norm_forward(L.input_layernorm, x.contiguous());
            const auto [b, s, width] = h.dims3();
            (void)width;
            const Tensor qkv = proj(L.qkv_proj, h);
            const std::size_t nq = L.num_heads * L.head_dim, nkv = L.num_kv_heads * L.head_dim;
            Tensor q = split_heads(qkv.narrow(2, 0, nq), b, s, L.num_heads, L.head_dim);
            Tensor k = split_heads(qkv.narrow(2, nq, nkv), b, s, L.num_kv_heads, L.head_dim);
            const Tensor v = split_heads(qkv.narrow(2, nq + nkv, nkv), b, s, L.num_kv_heads, L.head_dim);
            std::tie(q, k) = L.rotary->forward(q.contiguous(), k.contiguous(), a.seqlen_offsets, position_ids);
            // With a window the stored keys are cut to it, and the mask with them.
            const std::optional<Tensor> window_mask = sliding_window ? mask.to_tensor() : std::nullopt;
            auto [k_all, v_all, cut] =
                kv_cache::FullCache::update_kv_sliding((*list)[i], k, v.contiguous(), window_mask, sliding_window);
            const layers_masker::AttentionMask used =
                sliding_window && cut ? layers_masker::AttentionMask::custom(*cut) : mask;
            const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, used, nullptr, L.params);
            const Tensor x1 = proj(L.o_proj, merge_heads(y, b, s)) + x;
            const Tensor u = proj(L.gate_up_proj, layers::rms_norm_forward(L.post_attention_layernorm, x1.contiguous()));
            const Tensor gate = u.narrow(2, 0, L.intermediate_size).contiguous();
            const Tensor up = u.narrow(2, L.intermediate_size, L.intermediate_size).contiguous();
            x = proj(L.down_proj, layers::activation_mul(gate, up, L.act)) + x1;
        }
        x = x.to_device(device_);
        return layers::rms_norm_forward(norm, x.contiguous());
    };
    std::optional<xlora::FreezeState> freeze;
    if (non_granular_state)
        freeze = xlora::FreezeState{non_granular_state->current_index, non_granular_state->tgt_non_granular_index};
    return xlora::xlora_quantized_forward(*cache_, classifier ? &*classifier : nullptr, lm_head, inner, input_ids,
                                          input_ids_full, seqlen_offsets, seqlen_offsets_full, full_sequence_mode,
                                          freeze, std::move(context_lens), dtype);
}

}  // namespace velto_nimbrel_core::models::phi3
