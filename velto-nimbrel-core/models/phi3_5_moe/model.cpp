#include "velto-nimbrel-core/models/phi3_5_moe/model.hpp"

#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/models/phi3/rotary.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace velto_nimbrel_core::models::phi3_5_moe {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::phi3_5_moe";
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Arg-max (lowest index among equal maxima), then the softmax weight of the
// pick over the experts not masked by their gap to it, measured on `base`.
std::pair<std::uint32_t, float> select(const float* s, const float* base, std::size_t e, float cut) {
    std::uint32_t pick = 0;
    for (std::size_t j = 1; j < e; ++j)
        if (s[j] > s[pick]) pick = static_cast<std::uint32_t>(j);
    const float top = s[pick];
    float max = kNegInf;
    std::vector<float> g(e);
    for (std::size_t j = 0; j < e; ++j) {
        const float gap = (top - base[j]) / std::min(std::abs(base[j]), top);
        g[j] = gap > cut ? kNegInf : s[j];
        max = std::max(max, g[j]);
    }
    float sum = 0;
    for (float v : g) sum += std::exp(v - max);
    return {pick, std::exp(g[pick] - max) / sum};
}

}  // namespace

Routing phi3_5_moe_sparse_mixer(const Tensor& scores, double eps) {
    const auto [t, e] = scores.dims2();
    const std::vector<float> s = scores.to_dtype(DType::F32).contiguous().to_vec<float>();
    const float cut = static_cast<float>(2.0 * eps);
    std::vector<float> w(2 * t);
    std::vector<std::uint32_t> ids(2 * t);
    std::vector<float> s2(e);
    for (std::size_t r = 0; r < t; ++r) {
        const float* row = s.data() + r * e;
        const auto [p1, w1] = select(row, row, e, cut);
        std::copy(row, row + e, s2.begin());
        s2[p1] = kNegInf;
        const auto [p2, w2] = select(s2.data(), row, e, cut);
        ids[2 * r] = p1;
        ids[2 * r + 1] = p2;
        w[2 * r] = w1;
        w[2 * r + 1] = w2;
    }
    return {tensor::from_vector(w, Shape{t, 2}, scores.device()).to_dtype(scores.dtype()),
            tensor::from_vector(ids, Shape{t, 2}, scores.device())};
}

Tensor phi3_5_moe_expert_forward(const Phi35MoeExpert& e, const Tensor& x) {
    const Tensor a = e.w1->forward_with_act_cast(x);
    const Tensor b = e.w3->forward_with_act_cast(x);
    return e.w2->forward_with_act_cast(layers::activation_mul(a, b, e.act));
}

Tensor Phi35MoeSparseBlock::forward(const Tensor& h) const {
    const auto [b, s, hidden] = h.dims3();
    const std::size_t t = b * s;
    const Tensor flat = h.reshape(Shape{t, hidden});
    const Routing r = phi3_5_moe_sparse_mixer(gate.forward(flat), router_jitter_noise);
    const auto ids = r.selected_experts.to_vec<std::uint32_t>();
    const auto weights = r.routing_weights.to_dtype(DType::F32).to_vec<float>();
    std::vector<std::vector<std::uint32_t>> tokens(num_experts);
    std::vector<std::vector<float>> token_weights(num_experts);
    for (std::size_t slot = 0; slot < 2; ++slot)
        for (std::size_t tok = 0; tok < t; ++tok) {
            const std::uint32_t e = ids[2 * tok + slot];
            tokens[e].push_back(static_cast<std::uint32_t>(tok));
            token_weights[e].push_back(weights[2 * tok + slot]);
        }
    Tensor acc = tensor::zeros_like(flat);
    for (std::size_t e = 0; e < num_experts; ++e) {
        const std::size_t n = tokens[e].size();
        if (n == 0) continue;
        const Tensor idx = tensor::from_vector(tokens[e], Shape{n}, h.device());
        const Tensor x = tensor::index_select(flat, idx, 0).reshape(Shape{1, n, hidden});
        const Tensor y = phi3_5_moe_expert_forward(experts.at(e), x).reshape(Shape{n, hidden});
        const Tensor w = tensor::from_vector(token_weights[e], Shape{n, 1}, h.device()).to_dtype(r.routing_weights.dtype());
        acc = tensor::index_add(acc, idx, tensor::mul(y, w).to_dtype(h.dtype()), 0);
    }
    return acc.reshape(Shape{b, s, hidden});
}

namespace {

Tensor attention_forward(const AttentionBlock& a, const Tensor& h, kv_cache::KvCache& cache,
                         const layers_masker::AttentionMask& mask, const std::vector<std::size_t>& seqlen_offsets,
                         const std::vector<std::size_t>& position_ids) {
    const auto [b, s, hidden] = h.dims3();
    (void)hidden;
    Tensor q = split_heads(a.q_proj->forward_with_act_cast(h), b, s, a.num_heads, a.head_dim);
    Tensor k = split_heads(a.k_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    const Tensor v = split_heads(a.v_proj->forward_with_act_cast(h), b, s, a.num_kv_heads, a.head_dim);
    std::tie(q, k) = a.rotary->forward(q.contiguous(), k.contiguous(), seqlen_offsets, position_ids);
    const auto [k_all, v_all] = cache.append(k, v);
    const Tensor y = attention::scaled_dot_product_attention(q, k_all, v_all, mask, nullptr, a.params);
    return a.o_proj->forward_with_act_cast(merge_heads(y, b, s));
}

}  // namespace

std::unique_ptr<Phi35MoeModel> phi3_5_moe_model_new(std::string_view config_text, const ShardedWeights& weights,
    LoadingMetadata ctx, AttentionImplementation attention) {
    return phi3_5_moe_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Phi35MoeModel> phi3_5_moe_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
    AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    if (cfg.tie_word_embeddings)
        base::fail("Phi-3.5-MoE has no tied output head: `tie_word_embeddings` must be false");
    if (cfg.num_local_experts < 2)
        base::fail("Phi-3.5-MoE routes every token to two experts: num_local_experts must be at least 2, got {}",
                   cfg.num_local_experts);
    auto m = std::make_unique<Phi35MoeModel>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    phi3::Config rope;
    rope.hidden_size = cfg.hidden_size;
    rope.num_attention_heads = cfg.num_attention_heads;
    rope.rope_theta = cfg.rope_theta;
    rope.rope_scaling = cfg.rope_scaling;
    rope.max_position_embeddings = cfg.max_position_embeddings;
    rope.original_max_position_embeddings = cfg.original_max_position_embeddings;
    const auto rotary = rotary_tables<layers::PhiRotaryEmbedding>(
        ctx, cfg.num_hidden_layers,
        [&](const tensor::Device& d) { return phi3::phi_rotary_embedding(weights.dtype(), rope, d); });
    const std::size_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv = cfg.num_key_value_heads;
    const std::size_t head_dim = hidden / heads;
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(ctx, cfg.num_hidden_layers, [&](std::size_t i) {
        const tensor::Device device = layer_device(ctx, i);
        DecoderBlock b;
        b.self_attn.rotary = rotary_for(rotary, device);
        if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
        const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
        const ShardedWeights vb = layers_vb.push_prefix_index(i);
        const ShardedWeights a = on_layer_device(ctx, i, vb.push_prefix("self_attn"), ctx.loading_isq);
        const auto& q = cfg.quantization_config;
        const bool bias = cfg.attention_bias;
        b.self_attn.q_proj = column_parallel(hidden, heads * head_dim, bias, q, comm, a.push_prefix("q_proj"));
        b.self_attn.k_proj = column_parallel(hidden, kv * head_dim, bias, q, comm, a.push_prefix("k_proj"));
        b.self_attn.v_proj = column_parallel(hidden, kv * head_dim, bias, q, comm, a.push_prefix("v_proj"));
        b.self_attn.o_proj = row_parallel(heads * head_dim, hidden, bias, q, comm, a.push_prefix("o_proj"));
        b.self_attn.num_heads = heads;
        b.self_attn.num_kv_heads = kv;
        b.self_attn.head_dim = head_dim;
        b.self_attn.params = attention_params(heads, kv, head_dim, cfg.sliding_window);
        const ShardedWeights mv = on_layer_device(ctx, i, vb.push_prefix("block_sparse_moe"), ctx.loading_isq);
        Phi35MoeSparseBlock& moe = b.block_sparse_moe;
        moe.gate = layers::load_linear_no_bias(hidden, cfg.num_local_experts, mv.push_prefix("gate").set_device(device));
        const ShardedWeights xv = mv.push_prefix("experts");
        for (std::size_t e = 0; e < cfg.num_local_experts; ++e) {
            const ShardedWeights ev = xv.push_prefix_index(e);
            moe.experts.push_back(
                {cfg.hidden_act, column_parallel(hidden, cfg.intermediate_size, false, q, comm, ev.push_prefix("w1")),
                 row_parallel(cfg.intermediate_size, hidden, false, q, comm, ev.push_prefix("w2")),
                 column_parallel(hidden, cfg.intermediate_size, false, q, comm, ev.push_prefix("w3"))});
        }
        moe.router_jitter_noise = cfg.router_jitter_noise;
        moe.num_experts = cfg.num_local_experts;
        load_block_norms(b, ctx, i, vb, hidden, cfg.rms_norm_eps);
        return b;
    });
    load_final_norm(m->ends, ctx, model, "norm", hidden, cfg.rms_norm_eps, true);
    m->ends.lm_head = load_lm_head(ctx, false, m->ends.embed_tokens.table, hidden, cfg.vocab_size,
                                   cfg.quantization_config, weights, cfg.lm_head_bias);
    finish_decoder(m->ends, ctx, CacheWindows(cfg.num_hidden_layers, cfg.sliding_window),
                   {.sliding_window = cfg.sliding_window, .max_seq_len = cfg.max_position_embeddings,
                    .num_layers = cfg.num_hidden_layers, .hidden_size = hidden,
                    .kv_head_count = std::max<std::size_t>(kv, 1), .attn_head_count = heads, .key_width = head_dim,
                    .value_width = head_dim});
    m->sliding_window = cfg.sliding_window;
    return m;
}

std::vector<QuantizableLayer> Phi35MoeModel::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        std::vector<QuantMethodHandle*> out{&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj};
        for (auto& e : b.block_sparse_moe.experts)
            for (QuantMethodHandle* l : {&e.w1, &e.w2, &e.w3}) out.push_back(l);
        return out;
    });
}

std::vector<QuantizableLayer> Phi35MoeModel::quantizable_layers_experts_only() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        std::vector<QuantMethodHandle*> out;
        for (auto& e : b.block_sparse_moe.experts)
            for (QuantMethodHandle* l : {&e.w1, &e.w2, &e.w3}) out.push_back(l);
        return out;
    });
}

ResidualTensors Phi35MoeModel::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", [](ResidualTensors& out, const std::string& p,
                                                             const DecoderBlock& b) {
        add_block_norms(out, p, b);
        out.emplace_back(p + ".block_sparse_moe.gate.weight", b.block_sparse_moe.gate.weight);
    });
}

std::optional<ResidualTensors> Phi35MoeModel::residual_tensors_experts_only() const {
    ResidualTensors out = residual_tensors();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".self_attn.";
        const auto& a = layers[i].self_attn;
        const std::pair<const char*, const QuantMethodHandle*> projs[] = {
            {"q_proj", &a.q_proj}, {"k_proj", &a.k_proj}, {"v_proj", &a.v_proj}, {"o_proj", &a.o_proj}};
        for (const auto& [n, l] : projs) {
            out.emplace_back(p + n + ".weight", (*l)->dequantize_weight());
            if (auto wb = (*l)->unquantized_weight_bias(); wb && wb->bias) out.emplace_back(p + n + ".bias", *wb->bias);
        }
    }
    return out;
}

Tensor Phi35MoeModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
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
            [&](const Tensor& h) { return L.block_sparse_moe.forward(h); });
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::phi3_5_moe
