#include "velto-nimbrel-core/models/qwen3_next/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/models/phi2/model.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/model.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/indexing.hpp"

#include <string>

namespace velto_nimbrel_core::models::qwen3_next {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::qwen3_next";

layers::RmsNorm plus_one(std::size_t size, double eps, const ShardedWeights& vb) {
    return layers::load_rms_norm_plus_one(size, eps, vb).norm();
}

Tensor gated_attention(const GatedAttention& a, const Tensor& h, kv_cache::KvCache& cache,
                       const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& offsets) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    const std::size_t nh = a.num_heads, d = a.head_dim;
    const Tensor qg = a.q_proj->forward_with_act_cast(h).reshape(Shape{b, s, nh, 2 * d});
    const Tensor gate = qg.narrow(3, d, d).contiguous().reshape(Shape{b, s, nh * d});
    Tensor q = split_heads(qg.narrow(3, 0, d).contiguous().reshape(Shape{b, s, nh * d}), b, s, nh, d);
    Tensor k = split_heads(a.k_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, d);
    const Tensor v = split_heads(a.v_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, d);
    q = layers::rms_norm_forward(a.q_norm, q.contiguous());
    k = layers::rms_norm_forward(a.k_norm, k.contiguous());
    if (a.rotary_dim < d) {
        const std::size_t r = a.rotary_dim;
        auto [qr, kr] = a.rotary->forward(q.narrow(3, 0, r).contiguous(), k.narrow(3, 0, r).contiguous(), offsets);
        q = tensor::cat({qr, q.narrow(3, r, d - r)}, 3).contiguous();
        k = tensor::cat({kr, k.narrow(3, r, d - r)}, 3).contiguous();
    } else {
        std::tie(q, k) = a.rotary->forward(q, k, offsets);
    }
    const auto [k_all, v_all] = cache.append(k, v);
    const Tensor y = merge_heads(attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params), b, s);
    return a.o_proj->forward_with_act_cast(tensor::mul(y, tensor::sigmoid(gate.to_dtype(y.dtype()))));
}

class HybridPastLength final : public layers_masker::PastLengthSource {
public:
    explicit HybridPastLength(const kv_cache::HybridCache& c) : c_(c) {}
    std::size_t past_length() const override { return c_.past_kv_len(); }

private:
    const kv_cache::HybridCache& c_;
};

}  // namespace

Tensor SharedExpertMoeBlock::forward(const Tensor& xs) const {
    const auto [b, s, h] = xs.dims3();
    const Tensor x2 = xs.reshape(Shape{b * s, h});
    const qwen3_moe::TopK top = qwen3_moe::route_top_k(gate.forward(x2), top_k, norm_topk_prob);
    const Tensor routed = experts.forward(xs, top.weights, top.ids).reshape(Shape{b, s, h});
    const Tensor shared = layers::gated_mlp_forward(xs, *shared_gate_proj, *shared_up_proj, *shared_down_proj, shared_act);
    const Tensor g = tensor::sigmoid(shared_expert_gate.forward(x2)).reshape(Shape{b, s, 1});
    return routed + tensor::mul(shared, g);
}

SharedExpertMoeBlock shared_expert_moe_new(const SharedExpertSizes& z, const ShardedWeights& vb,
                                           const tensor::Device& device, const velto_nimbrel_quant::Comm& comm,
                                           const std::optional<QuantizationConfig>& config) {
    SharedExpertMoeBlock m;
    m.gate = layers::load_linear_no_bias(z.hidden_size, z.num_experts, vb.push_prefix("gate").set_device(device));
    m.experts = moe::MoeExperts::create({z.num_experts, z.num_experts_per_tok, z.hidden_size, z.moe_intermediate_size},
                                        vb, device, config, z.hidden_act);
    const ShardedWeights se = vb.push_prefix("shared_expert");
    const std::size_t h = z.hidden_size, si = z.shared_expert_intermediate_size;
    m.shared_act = z.hidden_act;
    m.shared_gate_proj = column_parallel(h, si, false, config, comm, se.push_prefix("gate_proj"));
    m.shared_up_proj = column_parallel(h, si, false, config, comm, se.push_prefix("up_proj"));
    m.shared_down_proj = row_parallel(si, h, false, config, comm, se.push_prefix("down_proj"));
    m.shared_expert_gate.weight =
        vb.get_sharded_2d(1, h, "shared_expert_gate.weight", velto_nimbrel_quant::ShardSpec{}, vb.dtype()).to_device(device);
    m.top_k = z.num_experts_per_tok;
    m.norm_topk_prob = z.norm_topk_prob;
    return m;
}

std::vector<std::uint8_t> layer_kinds(std::size_t layers, std::size_t interval) {
    if (interval == 0) base::fail("full_attention_interval must be at least 1, got 0");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < layers; ++i) out.push_back((i + 1) % interval != 0 ? 1 : 0);
    return out;
}

std::unique_ptr<Qwen3NextModel> qwen3_next_model_new(std::string_view config_text, const ShardedWeights& weights,
    LoadingMetadata ctx, AttentionImplementation attention) {
    return qwen3_next_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Qwen3NextModel> qwen3_next_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
    AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    if (!cfg.mlp_only_layers.empty()) base::fail("Qwen3Next `mlp_only_layers` is not implemented yet in nimbrel.");
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Qwen3NextModel>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    m->ends.lm_head = load_lm_head(ctx, cfg.tie_word_embeddings, m->ends.embed_tokens.table, cfg.hidden_size,
                                   cfg.vocab_size, cfg.quantization_config, weights);
    m->ends.norm = plus_one(cfg.hidden_size, cfg.rms_norm_eps, on_non_mapped_device(ctx, model.push_prefix("norm"), false));
    m->kinds = layer_kinds(cfg.num_hidden_layers, cfg.full_attention_interval);
    const std::size_t head_dim = cfg.head_dim;
    const std::size_t rotary_dim = phi2::rotary_width(head_dim, cfg.partial_rotary_factor);
    RotaryTables<layers::RotaryEmbedding> rotary;
    for (std::size_t i = 0; i < cfg.num_hidden_layers; ++i) {
        if (m->kinds[i] != 0) continue;
        const tensor::Device d = layer_device(ctx, i);
        bool seen = false;
        for (const auto& e : rotary) seen = seen || e.first == d;
        if (!seen)
            rotary.emplace_back(d, std::make_shared<const layers::RotaryEmbedding>(layers::RotaryEmbedding::create(
                                       static_cast<float>(cfg.rope_theta), rotary_dim, cfg.max_position_embeddings, d,
                                       true, weights.dtype())));
    }
    const std::size_t full = static_cast<std::size_t>(std::count(m->kinds.begin(), m->kinds.end(), 0));
    PV_LOG(::logging::Level::Info, kLogTarget, "Qwen3Next: {} full attention layers, {} linear attention (GDN) layers",
           full, m->kinds.size() - full);
    const auto gcfg = gdn::gdn_config(cfg);
    const SharedExpertSizes sizes{cfg.hidden_size,          cfg.num_experts,   cfg.num_experts_per_tok,
                                  cfg.moe_intermediate_size, cfg.shared_expert_intermediate_size,
                                  cfg.norm_topk_prob,        cfg.hidden_act};
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(ctx, cfg.num_hidden_layers, [&](std::size_t i) {
        const tensor::Device device = layer_device(ctx, i);
        const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
        const ShardedWeights vb = layers_vb.push_prefix_index(i);
        DecoderBlock b;
        if (m->kinds[i] != 0) {
            b.linear_attn = gdn::gated_delta_net_new(vb, *gcfg, ctx, i, comm, false);
        } else {
            GatedAttention a;
            a.rotary = rotary_for(rotary, device);
            if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
            const ShardedWeights av = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
            const std::size_t h = cfg.hidden_size, nh = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
            const auto& q = cfg.quantization_config;
            a.q_proj = column_parallel(h, 2 * nh * head_dim, false, q, comm, av.push_prefix("q_proj"));
            a.k_proj = column_parallel(h, kv * head_dim, false, q, comm, av.push_prefix("k_proj"));
            a.v_proj = column_parallel(h, kv * head_dim, false, q, comm, av.push_prefix("v_proj"));
            a.o_proj = row_parallel(nh * head_dim, h, false, q, comm, av.push_prefix("o_proj"));
            const ShardedWeights nv = on_layer_device(ctx, i, vb.push_prefix("self_attn"), false);
            a.q_norm = plus_one(head_dim, cfg.rms_norm_eps, nv.push_prefix("q_norm"));
            a.k_norm = plus_one(head_dim, cfg.rms_norm_eps, nv.push_prefix("k_norm"));
            a.num_heads = nh;
            a.num_kv_heads = kv;
            a.head_dim = head_dim;
            a.rotary_dim = rotary_dim;
            a.params = attention_params(nh, kv, head_dim, std::nullopt);
            b.self_attn = std::move(a);
        }
        b.input_layernorm = plus_one(cfg.hidden_size, cfg.rms_norm_eps,
                                     on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
        b.post_attention_layernorm = plus_one(cfg.hidden_size, cfg.rms_norm_eps,
                                              on_layer_device(ctx, i, vb.push_prefix("post_attention_layernorm"), false));
        b.mlp = shared_expert_moe_new(sizes, on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq), device, comm,
                                      cfg.quantization_config);
        return b;
    });
    kv_cache::HybridCacheConfig hc{m->kinds,
                                   {cfg.linear_num_value_heads, cfg.linear_key_head_dim, cfg.linear_value_head_dim},
                                   gcfg->conv_dim(),
                                   cfg.linear_conv_kernel_dim,
                                   cfg.max_position_embeddings};
    try {
        m->ends.cache = std::make_unique<kv_cache::ModelCache>(
            kv_cache::new_shared_hybrid_cache(std::move(hc), weights.dtype(), ctx.real_device));
    } catch (const base::Error& e) {
        base::fail("Failed to create hybrid cache: {}", e.what());
    }
    m->ends.shape = ModelShape(ModelShapeRecord{.sliding_window = std::nullopt, .max_seq_len = cfg.max_position_embeddings, .num_layers = cfg.num_hidden_layers, .hidden_size = cfg.hidden_size, .kv_head_count = std::max<std::size_t>(cfg.num_key_value_heads, 1), .attn_head_count = cfg.num_attention_heads, .key_width = head_dim, .value_width = head_dim});
    m->ends.mapper = std::move(ctx.mapper);
    m->ends.device = ctx.real_device;
    m->ends.max_seq_len = cfg.max_position_embeddings;
    return m;
}

std::vector<QuantizableLayer> Qwen3NextModel::quantizable_layers() {
    std::vector<QuantizableLayer> out{{&ends.lm_head, std::nullopt}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto& L = layers[i];
        if (L.self_attn)
            for (QuantMethodHandle* l : {&L.self_attn->q_proj, &L.self_attn->k_proj, &L.self_attn->v_proj, &L.self_attn->o_proj})
                out.push_back({l, i});
        if (L.linear_attn) out.push_back({&L.linear_attn->out_proj, i});
        for (QuantMethodHandle* l : moe::experts_layers_for_isq(L.mlp.experts)) out.push_back({l, i});
        for (QuantMethodHandle* l : {&L.mlp.shared_gate_proj, &L.mlp.shared_up_proj, &L.mlp.shared_down_proj})
            out.push_back({l, i});
    }
    return out;
}

ResidualTensors Qwen3NextModel::residual_tensors() const {
    ResidualTensors out{{"model.embed_tokens.weight", ends.embed_tokens.table}};
    // The stored weights (the applied scale minus one).
    auto norm = [&](const std::string& n, const layers::RmsNorm& r) { out.emplace_back(n + ".weight", r.weight - 1.0); };
    norm("model.norm", ends.norm);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        const auto& L = layers[i];
        norm(p + ".input_layernorm", L.input_layernorm);
        norm(p + ".post_attention_layernorm", L.post_attention_layernorm);
        out.emplace_back(p + ".mlp.gate.weight", L.mlp.gate.weight);
        out.emplace_back(p + ".mlp.shared_expert_gate.weight", L.mlp.shared_expert_gate.weight);
        if (L.self_attn) {
            norm(p + ".self_attn.q_norm", L.self_attn->q_norm);
            norm(p + ".self_attn.k_norm", L.self_attn->k_norm);
        }
        if (const auto& g = L.linear_attn) {
            const std::string a = p + ".linear_attn.";
            out.emplace_back(a + "in_proj_qkvz.weight", g->in_proj_qkvz.weight);
            out.emplace_back(a + "in_proj_ba.weight", g->in_proj_ba.weight);
            out.emplace_back(a + "conv1d.weight", g->conv1d_weight);
            out.emplace_back(a + "dt_bias", g->dt_bias);
            out.emplace_back(a + "A_log", g->A_log);
            out.emplace_back(a + "norm.weight", g->norm.weight);
        }
    }
    return out;
}

Tensor Qwen3NextModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                               ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                               const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    Tensor xs = ends.embed_tokens.forward(input_ids);
    auto locked = ends.cache->hybrid_cache();
    kv_cache::HybridCache& cache = *locked;
    const bool any_linear = std::count(kinds.begin(), kinds.end(), 1) > 0;
    if (any_linear && !cache.state_indices)
        base::fail("Hybrid recurrent state indices are required for linear-attention layers.");
    const HybridPastLength cache_past(cache);
    const layers_masker::OffsetsPastLength offsets_past(seqlen_offsets);
    const layers_masker::PastLengthSource& past =
        paged ? static_cast<const layers_masker::PastLengthSource&>(offsets_past) : cache_past;
    layers_masker::AttentionMask mask = layers_masker::make_causal_mask(input_ids, past, xs.dtype(), std::nullopt);
    if (paged && !paged->is_first_prompt_chunk) mask = layers_masker::AttentionMask::none();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (ends.mapper) xs = ends.mapper->map_to_layer_device(xs, i);
        const DecoderBlock& L = layers[i];
        if (L.linear_attn) {
            auto* pool = i < cache.layers.size() ? std::get_if<kv_cache::RecurrentStatePool>(&cache.layers[i]) : nullptr;
            if (!pool) base::fail("Hybrid cache layer {} is not recurrent for a linear-attention layer.", i);
            const Tensor idx = *cache.state_indices;
            const auto slots = idx.to_dtype(DType::U32).to_vec<std::uint32_t>();
            if (slots.empty()) base::fail("Hybrid recurrent state indices are empty.");
            const std::size_t offset = pool->seqlen_offsets.at(slots[0]);
            for (std::uint32_t sl : slots)
                if (pool->seqlen_offsets.at(sl) != offset)
                    base::fail("Hybrid recurrent seqlen offsets diverged within a batch for layer {}.", i);
            gdn::GatedDeltaNetState st{tensor::index_select(pool->conv_state, idx, 0),
                                       tensor::index_select(pool->recurrent_state, idx, 0), offset};
            const Tensor x1 = xs + gdn::gated_delta_net_forward(*L.linear_attn, layers::rms_norm_forward(L.input_layernorm, xs), st);
            xs = x1 + L.mlp.forward(layers::rms_norm_forward(L.post_attention_layernorm, x1));
            pool->write_conv_state_rows(idx, st.conv_state);
            pool->write_recurrent_state_rows(idx, st.recurrent_state);
            const std::size_t grown = st.seqlen_offset > offset ? st.seqlen_offset - offset : 0;
            for (std::uint32_t sl : slots) pool->seqlen_offsets.at(sl) += grown;
            continue;
        }
        auto* kv = i < cache.layers.size() ? std::get_if<kv_cache::KvCache>(&cache.layers[i]) : nullptr;
        if (!kv) continue;
        const Tensor x1 =
            xs + gated_attention(*L.self_attn, layers::rms_norm_forward(L.input_layernorm, xs), *kv, mask, seqlen_offsets);
        xs = x1 + L.mlp.forward(layers::rms_norm_forward(L.post_attention_layernorm, x1));
    }
    xs = layers::rms_norm_forward(ends.norm, xs.to_device(ends.device));
    xs = pipeline::select_context_logits(xs, std::move(context_lens));
    return ends.lm_head->forward_with_act_cast(xs.contiguous());
}

}  // namespace velto_nimbrel_core::models::qwen3_next
