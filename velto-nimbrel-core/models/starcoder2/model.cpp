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
    b.input_layernorm = layers::load_layer_norm(hidden, cfg.norm_epsilon,
                                                on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
    b.post_attention_layernorm = layers::load_layer_norm(
        hidden, cfg.norm_epsilon, on_layer_device(ctx, i, vb.push_prefix("post_attention_layernorm"), false));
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

void add_layer_norm(ResidualTensors& out, const std::string& name, const layers::LayerNorm& norm) {
    out.emplace_back(name + ".weight", norm.weight);
    if (norm.bias) out.emplace_back(name + ".bias", *norm.bias);
}

}  // namespace

Starcoder2Mlp::Starcoder2Mlp(layers::Activation act, std::size_t hidden_size, std::size_t intermediate_size,
                             QuantMethodHandle c_fc, QuantMethodHandle c_proj)
    : act_(act), sizes_{hidden_size, intermediate_size}, c_fc_(std::move(c_fc)), c_proj_(std::move(c_proj)) {}

Tensor Starcoder2Mlp::gating_output() const { base::panic("Gating output is not applicable to this layer."); }

Tensor Starcoder2Mlp::forward(const Tensor& x) const {
    return c_proj_->forward_with_act_cast(layers::activation_forward(act_, c_fc_->forward_with_act_cast(x)));
}

std::unique_ptr<layers::FeedForwardLayer> Starcoder2Mlp::with_added_deltas(
    const std::vector<std::optional<Tensor>>& deltas) const {
    if (deltas.size() < 2)
        base::panic("index out of bounds: the len is " + std::to_string(deltas.size()) + " but the index is 1");
    auto m = std::make_unique<Starcoder2Mlp>(*this);
    if (deltas[0]) m->c_fc_ = c_fc_->add_delta_w(*deltas[0]);
    if (deltas[1]) m->c_proj_ = c_proj_->add_delta_w(*deltas[1]);
    return m;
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
    m->ends.embed_tokens =
        layers::load_embedding(cfg.vocab_size, cfg.hidden_size,
                               on_non_mapped_device(ctx, model.push_prefix("embed_tokens"), false),
                               cfg.quantization_config);
    const std::size_t head_dim = cfg.hidden_size / cfg.num_attention_heads;
    const auto rotary = rotary_tables<layers::RotaryEmbedding>(ctx, cfg.num_hidden_layers, [&](const tensor::Device& d) {
        return layers::RotaryEmbedding::create(static_cast<float>(cfg.rope_theta), head_dim,
                                               cfg.max_position_embeddings, d, true, weights.dtype());
    });
    const ShardedWeights layers_vb = model.push_prefix("layers");
    m->layers.reserve(cfg.num_hidden_layers);
    LayerProgress bar = layer_progress_iter("Loading repeating layers", ctx.progress, 0, cfg.num_hidden_layers);
    while (const auto i = layer_progress_next(bar)) m->layers.push_back(layer_new(cfg, *i, layers_vb, ctx, rotary, attention));
    m->norm = layers::load_layer_norm(cfg.hidden_size, cfg.norm_epsilon,
                                      on_non_mapped_device(ctx, model.push_prefix("norm"), false));
    // Always the embedding table: a stored head is never read.
    m->ends.lm_head = load_lm_head(ctx, true, m->ends.embed_tokens.table, cfg.hidden_size, cfg.vocab_size,
                                   std::nullopt, weights);
    m->ends.cache = std::make_unique<kv_cache::ModelCache>(
        kv_cache::NormalCache::new_sliding(cfg.num_hidden_layers, cfg.max_position_embeddings, cfg.sliding_window));
    m->ends.shape = ModelShape(ModelShapeRecord{.sliding_window = cfg.sliding_window, .max_seq_len = cfg.max_position_embeddings, .num_layers = cfg.num_hidden_layers, .hidden_size = cfg.hidden_size, .kv_head_count = std::max<std::size_t>(cfg.num_key_value_heads, 1), .attn_head_count = cfg.num_attention_heads, .key_width = head_dim, .value_width = head_dim});
    m->sliding_window = cfg.sliding_window;
    m->ends.mapper = std::move(ctx.mapper);
    m->ends.device = ctx.real_device;
    m->ends.max_seq_len = cfg.max_position_embeddings;
    return m;
}

std::vector<QuantizableLayer> Starcoder2Model::quantizable_layers() {
    std::vector<QuantizableLayer> out{{&ends.lm_head, std::nullopt}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto& a = layers[i].self_attn;
        for (QuantMethodHandle* l : {&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}) out.push_back({l, i});
        for (QuantMethodHandle* l : layers[i].mlp->quantizable_layers()) out.push_back({l, i});
    }
    return out;
}

ResidualTensors Starcoder2Model::residual_tensors() const {
    ResidualTensors out{{"model.embed_tokens.weight", ends.embed_tokens.table}};
    add_layer_norm(out, "model.norm", norm);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        add_layer_norm(out, p + ".input_layernorm", layers[i].input_layernorm);
        add_layer_norm(out, p + ".post_attention_layernorm", layers[i].post_attention_layernorm);
    }
    return out;
}

std::vector<std::unique_ptr<layers::FeedForwardLayer>*> Starcoder2Model::block_mlps() {
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> out;
    for (auto& l : layers) out.push_back(&l.mlp);
    return out;
}

Tensor Starcoder2Model::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                                const PagedAttentionInputMetadata* paged, const FlashParams& flash) {
    (void)position_ids;
    (void)flash;
    const Tensor xs = ends.embed_tokens.forward(input_ids);
    const std::vector<std::optional<std::size_t>> windows(layers.size(), sliding_window);
    auto step = [&](std::size_t i, const Tensor& x, kv_cache::KvCache& cache,
                    const layers_masker::AttentionMask& mask) {
        const DecoderBlock& L = layers[i];
        const Tensor x1 = attention_forward(L.self_attn, L.input_layernorm.forward(x), cache, mask, seqlen_offsets) + x;
        return L.mlp->forward(L.post_attention_layernorm.forward(x1)) + x1;
    };
    return run_decoder(ends, xs, input_ids, seqlen_offsets, std::move(context_lens), paged, windows, step, &norm);
}

}  // namespace velto_nimbrel_core::models::starcoder2
