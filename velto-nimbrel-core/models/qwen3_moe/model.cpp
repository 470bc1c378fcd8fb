#include "velto-nimbrel-core/models/qwen3_moe/model.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/nn.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace velto_nimbrel_core::models::qwen3_moe {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::models::qwen3_moe";

}  // namespace

TopK route_top_k(const Tensor& router_logits, std::size_t k, bool norm_topk_prob) {
    const auto [t, e] = router_logits.dims2();
    if (k > e) base::fail("{} experts per token asked of {} experts", k, e);
    const Tensor probs = tensor::softmax_last_dim(router_logits.to_dtype(DType::F32)).contiguous();
    const std::vector<float> p = probs.to_vec<float>();
    std::vector<std::uint32_t> ids(t * k);
    std::vector<float> w(t * k);
    std::vector<std::uint32_t> order(e);
    for (std::size_t r = 0; r < t; ++r) {
        const float* row = p.data() + r * e;
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return row[a] > row[b]; });
        float sum = 0;
        for (std::size_t j = 0; j < k; ++j) {
            ids[r * k + j] = order[j];
            w[r * k + j] = row[order[j]];
            sum += row[order[j]];
        }
        if (norm_topk_prob)
            for (std::size_t j = 0; j < k; ++j) w[r * k + j] /= sum;
    }
    return {tensor::from_vector(w, Shape{t, k}, router_logits.device()),
            tensor::from_vector(ids, Shape{t, k}, router_logits.device())};
}

Tensor SparseMoeBlock::forward(const Tensor& h) const {
    const auto [b, s, hidden] = h.dims3();
    const Tensor logits = gate.forward(h.reshape(Shape{b * s, hidden}));
    const TopK top = route_top_k(logits, num_experts_per_tok, norm_topk_prob);
    return experts.forward(h, top.weights, top.ids).reshape(Shape{b, s, hidden});
}

bool is_sparse_layer(const Config& cfg, std::size_t i) {
    const bool mlp_only = std::find(cfg.mlp_only_layers.begin(), cfg.mlp_only_layers.end(), i) != cfg.mlp_only_layers.end();
    return !mlp_only && cfg.num_experts > 0 && cfg.decoder_sparse_step > 0 && (i + 1) % cfg.decoder_sparse_step == 0;
}

std::unique_ptr<Qwen3MoeModel> qwen3_moe_model_new(std::string_view config_text, const ShardedWeights& weights,
    LoadingMetadata ctx, AttentionImplementation attention) {
    return qwen3_moe_model_new(json::read<Config>(config_text), weights, std::move(ctx), attention);
}

std::unique_ptr<Qwen3MoeModel> qwen3_moe_model_new(const Config& cfg, const ShardedWeights& weights, LoadingMetadata ctx,
    AttentionImplementation attention) {
    log_quantization(cfg.quantization_config, kLogTarget);
    check_attention_heads(cfg.num_attention_heads, cfg.num_key_value_heads);
    auto m = std::make_unique<Qwen3MoeModel>();
    const ShardedWeights model = weights.push_prefix("model");
    m->ends.embed_tokens = load_embed_tokens(ctx, model, cfg.vocab_size, cfg.hidden_size, cfg.quantization_config);
    const std::size_t head_dim = qwen3::head_dim_of(cfg.head_dim, cfg.hidden_size, cfg.num_attention_heads);
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim,
                                               cfg.max_position_embeddings, d, true, weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers = load_blocks<DecoderBlock>(ctx, cfg.num_hidden_layers, [&](std::size_t i) {
        const bool windowed =
            qwen3::is_sliding_layer(cfg.use_sliding_window, cfg.sliding_window, cfg.max_window_layers, i);
        const tensor::Device device = layer_device(ctx, i);
        DecoderBlock b;
        auto table = rotary_for(rotary, device);
        if (attention == AttentionImplementation::PagedAttention) quantized_llama::refuse_paged_attention_build();
        const ShardedWeights vb = layers_vb.push_prefix_index(i);
        const ShardedWeights a = vb.push_prefix("self_attn");
        const qwen3::AttentionShape shape{cfg.hidden_size, cfg.num_attention_heads, cfg.num_key_value_heads, head_dim,
                                          cfg.rms_norm_eps, windowed ? cfg.sliding_window : std::nullopt};
        b.self_attn = qwen3::attention_new(shape, cfg.quantization_config, layer_comm(ctx, i), on_layer_device(ctx, i, a, ctx.loading_isq),
                                           on_layer_device(ctx, i, a, false), std::move(table));
        const ShardedWeights mv = on_layer_device(ctx, i, vb.push_prefix("mlp"), ctx.loading_isq);
        if (is_sparse_layer(cfg, i)) {
            SparseMoeBlock s;
            s.gate = layers::load_linear_no_bias(cfg.hidden_size, cfg.num_experts, mv.push_prefix("gate").set_device(device));
            s.experts = moe::MoeExperts::create({cfg.num_experts, cfg.num_experts_per_tok, cfg.hidden_size,
                                                 cfg.moe_intermediate_size},
                                                mv, device, cfg.quantization_config, cfg.hidden_act);
            s.num_experts_per_tok = cfg.num_experts_per_tok;
            s.norm_topk_prob = cfg.norm_topk_prob;
            b.sparse = std::move(s);
        } else {
            const auto& q = cfg.quantization_config;
            const velto_nimbrel_quant::Comm comm = layer_comm(ctx, i);
            const std::size_t h = cfg.hidden_size, in = cfg.intermediate_size;
            b.dense = DenseMlp{cfg.hidden_act, column_parallel(h, in, false, q, comm, mv.push_prefix("gate_proj")),
                               column_parallel(h, in, false, q, comm, mv.push_prefix("up_proj")),
                               row_parallel(in, h, false, q, comm, mv.push_prefix("down_proj"))};
        }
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

std::vector<QuantizableLayer> Qwen3MoeModel::quantizable_layers() {
    return head_then_blocks(ends.lm_head, layers, [](DecoderBlock& b) {
        auto& a = b.self_attn;
        std::vector<QuantMethodHandle*> out{&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj};
        if (auto& d = b.dense)
            for (QuantMethodHandle* l : {&d->gate_proj, &d->up_proj, &d->down_proj}) out.push_back(l);
        if (auto& s = b.sparse)
            for (QuantMethodHandle* l : moe::experts_layers_for_isq(s->experts)) out.push_back(l);
        return out;
    });
}

ResidualTensors Qwen3MoeModel::residual_tensors() const {
    return decoder_residual_tensors(ends, layers, "norm", [](ResidualTensors& out, const std::string& p,
                                                             const DecoderBlock& b) {
        add_block_norms(out, p, b);
        qwen3::add_head_norms(out, p, b.self_attn);
        if (b.sparse) out.emplace_back(p + ".mlp.gate.weight", b.sparse->gate.weight);
    });
}

Tensor Qwen3MoeModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                              ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                              const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        return pre_norm_block(
            L, x, [&](const Tensor& h) { return qwen3::attention_forward(L.self_attn, h, cache, mask, seqlen_offsets); },
            [&](const Tensor& h) {
                return L.sparse ? L.sparse->forward(h)
                                : layers::gated_mlp_forward(h, *L.dense->gate_proj, *L.dense->up_proj,
                                                            *L.dense->down_proj, L.dense->hidden_act);
            });
    };
    return run_blocks(*this, input_ids, seqlen_offsets, std::move(context_lens), paged, step);
}

}  // namespace velto_nimbrel_core::models::qwen3_moe
