#pragma once
// What the plain (safetensors) decoder models share: their base on the
// pipeline's text model (quantisation through the layer list), and the
// construction and forward steps every family member repeats (layer
// placement, rotary map, projections, lm_head, the masked layer loop).
//
//   auto m = qwen2::qwen2_model_new(cfg, weights, LoadingMetadata{}, AttentionImplementation::Eager);
//   Tensor logits = m->forward(ids, {0}, {{n - 1, 1}}, {n - 1}, nullptr, {});

#include "velto-nimbrel-core/attention/attention_params.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/layers/mlp.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"
#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"
#include "velto-nimbrel-core/models/quantized_llama/model.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/loading_metadata.hpp"
#include "velto-nimbrel-core/pipeline/loaders/model_shape.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/tensor.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::models {

using velto_nimbrel_quant::QuantMethodHandle;
using velto_nimbrel_quant::QuantizationConfig;
using velto_nimbrel_quant::ShardedWeights;
using quantized_llama::AttentionImplementation;
using ContextLens = std::vector<std::pair<std::size_t, std::size_t>>;

using pipeline::isq::QuantizableLayer;
using pipeline::isq::ResidualTensors;

// What the decoder models add to the pipeline's text model: the layer list
// in-situ quantisation walks and the tensors it keeps, from which the
// quantisation, importance tracking and artefact loading are answered.
class DecoderModel : public TextModel {
public:
    // Every replaceable layer with its decoder block, the same on every call.
    virtual std::vector<QuantizableLayer> quantizable_layers() = 0;
    virtual std::vector<QuantizableLayer> quantizable_layers_experts_only() { return quantizable_layers(); }
    virtual ResidualTensors residual_tensors() const = 0;
    virtual std::optional<ResidualTensors> residual_tensors_experts_only() const { return std::nullopt; }
    // One GGUF-convention name per entry of `quantizable_layers`; refused by default.
    virtual std::vector<std::optional<std::string>> imatrix_layer_names() const;
    // AnyMoE: the MLP slot of each block, when the model lets AnyMoE replace them.
    virtual std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() { return {}; }
    // The mapper the blocks were placed with, if any.
    virtual const DeviceMapper* layer_mapper() const = 0;

    void start_imatrix_tracking() override;
    void start_imatrix_tracking_experts_only() override;
    void quantize(const QuantizeRequest& request) override;
    void load_from_artifacts(const tensor::Device& device, const topology::Topology* topology, bool silent,
                             const std::vector<std::filesystem::path>& artifacts) override;

    // The pipeline's step: eager only, a paged step goes to the model's own
    // forward with its metadata.
    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, std::vector<std::size_t> position_ids,
                           const std::optional<PagedForwardArgs>& paged, const FlashParams& flash) final;
    // Logits [batch, length, vocab] of the spans `context_lens` names, in the
    // model's dtype. `position_ids`: each sequence's positions in this step.
    virtual tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                   ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                                   const PagedAttentionInputMetadata* paged, const FlashParams& flash) = 0;

    const ModelShape& shape_summary() const override = 0;
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const final {
        return std::make_shared<const ModelShape>(shape_summary());
    }
};

// ---- construction

// Refuses head counts of 0 and a hidden size the heads do not divide.
void check_attention_heads(std::size_t num_heads, std::size_t num_kv_heads);
// Logs "Using {method} quantization: {bits}." under `target`.
void log_quantization(const std::optional<QuantizationConfig>& config, std::string_view target);
// The mapper's device for layer `i`, or the context's.
tensor::Device layer_device(const LoadingMetadata& ctx, std::size_t i);
// `vb` placed on the layer's device (or the non-mapped one while loading for ISQ).
ShardedWeights on_layer_device(const LoadingMetadata& ctx, std::size_t i, const ShardedWeights& vb, bool isq);
ShardedWeights on_non_mapped_device(const LoadingMetadata& ctx, const ShardedWeights& vb, bool isq);

// One table per distinct layer device, shared by the blocks there.
template <typename Rotary>
using RotaryTables = std::vector<std::pair<tensor::Device, std::shared_ptr<const Rotary>>>;
template <typename Rotary, typename Make>
RotaryTables<Rotary> rotary_tables(const LoadingMetadata& ctx, std::size_t layers, Make&& make) {
    RotaryTables<Rotary> out;
    for (std::size_t i = 0; i < layers; ++i) {
        const tensor::Device d = layer_device(ctx, i);
        bool seen = false;
        for (const auto& e : out) seen = seen || e.first == d;
        if (!seen) out.emplace_back(d, std::make_shared<const Rotary>(make(d)));
    }
    return out;
}
[[noreturn]] void no_rotary_for_device();
template <typename Rotary>
std::shared_ptr<const Rotary> rotary_for(const RotaryTables<Rotary>& tables, const tensor::Device& device) {
    for (const auto& [d, r] : tables)
        if (d == device) return r;
    no_rotary_for_device();
}

// A projection [out, in] read under `vb` ("weight", and "bias" when asked);
// in-situ quantisation applies by the layer's name. `projection` is the plain
// layer; the parallel kinds split outputs (column) or inputs (row) across the
// layer's group, whole with one process.
QuantMethodHandle projection(std::size_t in, std::size_t out, bool bias, const std::optional<QuantizationConfig>& config,
                             const ShardedWeights& vb);
QuantMethodHandle column_parallel(std::size_t in, std::size_t out, bool bias,
                                  const std::optional<QuantizationConfig>& config, const velto_nimbrel_quant::Comm& comm,
                                  const ShardedWeights& vb);
QuantMethodHandle row_parallel(std::size_t in, std::size_t out, bool bias,
                               const std::optional<QuantizationConfig>& config, const velto_nimbrel_quant::Comm& comm,
                               const ShardedWeights& vb);
// The layer's group (the mapper's, else a group of one).
velto_nimbrel_quant::Comm layer_comm(const LoadingMetadata& ctx, std::size_t i);
// The output head: the embedding table when tied (in-situ quantised as a
// whole), else "lm_head" under the checkpoint root (with "bias" when asked).
QuantMethodHandle load_lm_head(const LoadingMetadata& ctx, bool tied, const tensor::Tensor& embeddings,
                               std::size_t hidden_size, std::size_t vocab_size,
                               const std::optional<QuantizationConfig>& config, const ShardedWeights& root,
                               bool bias = false);
attention::AttentionParams attention_params(std::size_t num_heads, std::size_t num_kv_heads, std::size_t head_dim,
                                            std::optional<std::size_t> sliding_window);

// ---- the frame of the plain decoders

// What every decoder holds beside its blocks.
struct DecoderEnds {
    layers::Embedding embed_tokens;
    layers::RmsNorm norm;
    std::optional<layers::LayerNorm> layer_norm;  // the final norm in place of `norm` when set
    QuantMethodHandle lm_head;
    std::unique_ptr<kv_cache::ModelCache> cache;
    std::unique_ptr<DeviceMapper> mapper;
    tensor::Device device = tensor::Device::cpu();
    std::size_t max_seq_len = 0;
    ModelShape shape{ModelShapeRecord{}};
};

// A decoder over blocks of type `Block`, answering from its ends.
template <class Block>
class DecoderFrame : public DecoderModel {
public:
    tensor::Device device() const override { return ends.device; }
    kv_cache::ModelCache& cache() override { return *ends.cache; }
    std::size_t max_seq_len() const override { return ends.max_seq_len; }
    const ModelShape& shape_summary() const override { return ends.shape; }
    const DeviceMapper* layer_mapper() const override { return ends.mapper.get(); }

    std::vector<Block> layers;
    DecoderEnds ends;
};

// "embed_tokens" under `model` (the checkpoint's "model"), on the non-mapped device.
layers::Embedding load_embed_tokens(const LoadingMetadata& ctx, const ShardedWeights& model, std::size_t vocab_size,
                                    std::size_t hidden_size, const std::optional<QuantizationConfig>& config);

// Blocks 0 .. n-1, block i from `make(i)`, under the "Loading repeating layers" bar.
template <class Block, class Make>
std::vector<Block> load_blocks(const LoadingMetadata& ctx, std::size_t n, Make&& make) {
    std::vector<Block> out;
    out.reserve(n);
    LayerProgress bar = layer_progress_iter("Loading repeating layers", ctx.progress, 0, n);
    while (const auto i = layer_progress_next(bar)) out.push_back(make(*i));
    return out;
}

// A norm over `width` features under `vb`: RMS ("weight") or layer norm ("weight", "bias").
void load_norm(layers::RmsNorm& out, std::size_t width, double eps, const ShardedWeights& vb);
void load_norm(layers::LayerNorm& out, std::size_t width, double eps, const ShardedWeights& vb);
// The block's "input_layernorm" and "post_attention_layernorm" under `vb`, on layer i's device.
template <class Block>
void load_block_norms(Block& b, const LoadingMetadata& ctx, std::size_t i, const ShardedWeights& vb,
                      std::size_t hidden_size, double eps) {
    load_norm(b.input_layernorm, hidden_size, eps, on_layer_device(ctx, i, vb.push_prefix("input_layernorm"), false));
    load_norm(b.post_attention_layernorm, hidden_size, eps,
              on_layer_device(ctx, i, vb.push_prefix("post_attention_layernorm"), false));
}
// The final norm `name` under `model` on the non-mapped device, into `ends.norm`
// (RMS) or, with `layer_norm`, `ends.layer_norm`.
void load_final_norm(DecoderEnds& ends, const LoadingMetadata& ctx, const ShardedWeights& model, std::string_view name,
                     std::size_t hidden_size, double eps, bool layer_norm = false);

// One entry per block: its cache's window (a rotating cache), or none (a
// cache up to the shape's maximum length).
using CacheWindows = std::vector<std::optional<std::size_t>>;
// The normal cache, the shape and the maximum length; takes the mapper and
// the real device of `ctx`.
void finish_decoder(DecoderEnds& ends, LoadingMetadata& ctx, const CacheWindows& cache_windows,
                    const ModelShapeRecord& shape);
// The shape of a config that names its attention the usual way (window,
// maximum positions, layers, width, query and key/value heads, at least one
// key/value head), each head `head_dim` wide.
template <class Config>
ModelShapeRecord usual_shape(const Config& cfg, std::size_t head_dim) {
    return {.sliding_window = cfg.sliding_window, .max_seq_len = cfg.max_position_embeddings,
            .num_layers = cfg.num_hidden_layers, .hidden_size = cfg.hidden_size,
            .kv_head_count = std::max<std::size_t>(cfg.num_key_value_heads, 1),
            .attn_head_count = cfg.num_attention_heads, .key_width = head_dim, .value_width = head_dim};
}

// The head (no index), then every block's layers as `per_block(block)` lists them (index i).
template <class Block, class PerBlock>
std::vector<QuantizableLayer> head_then_blocks(QuantMethodHandle& head, std::vector<Block>& blocks,
                                               PerBlock&& per_block) {
    std::vector<QuantizableLayer> out{{&head, std::nullopt}};
    for (std::size_t i = 0; i < blocks.size(); ++i)
        for (QuantMethodHandle* l : per_block(blocks[i])) out.push_back({l, i});
    return out;
}
// `first` then the MLP's own list.
std::vector<QuantMethodHandle*> with_mlp_layers(std::vector<QuantMethodHandle*> first, layers::FeedForwardLayer& mlp);

// The residual-tensor entries of a norm (weight, and bias when it has one).
void add_norm(ResidualTensors& out, const std::string& name, const layers::RmsNorm& norm);
void add_norm(ResidualTensors& out, const std::string& name, const layers::LayerNorm& norm);
// "model.embed_tokens.weight", the final norm as "model.<final_name>", then
// for block i what `per_block(out, "model.layers.<i>", block)` adds.
template <class Block, class PerBlock>
ResidualTensors decoder_residual_tensors(const DecoderEnds& ends, const std::vector<Block>& blocks,
                                         std::string_view final_name, PerBlock&& per_block) {
    ResidualTensors out{{"model.embed_tokens.weight", ends.embed_tokens.table}};
    const std::string final_norm = "model." + std::string(final_name);
    if (ends.layer_norm)
        add_norm(out, final_norm, *ends.layer_norm);
    else
        add_norm(out, final_norm, ends.norm);
    for (std::size_t i = 0; i < blocks.size(); ++i) per_block(out, "model.layers." + std::to_string(i), blocks[i]);
    return out;
}
// A block's "input_layernorm" and "post_attention_layernorm" entries under `prefix`.
template <class Block>
void add_block_norms(ResidualTensors& out, const std::string& prefix, const Block& b) {
    add_norm(out, prefix + ".input_layernorm", b.input_layernorm);
    add_norm(out, prefix + ".post_attention_layernorm", b.post_attention_layernorm);
}

// Each block's MLP slot (`mlp`), for AnyMoE.
template <class Block>
std::vector<std::unique_ptr<layers::FeedForwardLayer>*> mlp_slots(std::vector<Block>& blocks) {
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) out.push_back(&b.mlp);
    return out;
}

// An MLP of two projections, `first` into the intermediate width and
// `second` back: what such an MLP answers beside its forward.
[[noreturn]] void no_gating_output();
[[noreturn]] void too_few_deltas(std::size_t len);
template <class Derived>
class TwoProjectionMlp : public layers::FeedForwardLayer {
public:
    TwoProjectionMlp(layers::Activation act, std::size_t hidden_size, std::size_t intermediate_size,
                     QuantMethodHandle first, QuantMethodHandle second)
        : act_(act), sizes_{hidden_size, intermediate_size}, first_(std::move(first)), second_(std::move(second)) {}

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override { no_gating_output(); }
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&first_, &second_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    std::vector<std::size_t> params() const override { return sizes_; }
    layers::Activation activation() const override { return act_; }
    bool is_moe_layer() const override { return false; }
    // Entry 0 is added to the first projection, entry 1 to the second; an
    // absent entry keeps that layer shared.
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override {
        if (deltas.size() < 2) too_few_deltas(deltas.size());
        auto m = std::make_unique<Derived>(static_cast<const Derived&>(*this));
        if (deltas[0]) m->first_ = first_->add_delta_w(*deltas[0]);
        if (deltas[1]) m->second_ = second_->add_delta_w(*deltas[1]);
        return m;
    }
    std::pair<tensor::DType, tensor::Device> dtype_device() const override { return first_->dtype_and_device(); }

protected:
    layers::Activation act_;
    std::vector<std::size_t> sizes_;
    QuantMethodHandle first_, second_;
};

// ---- forward

// One block's step: index, hidden state, its cache, its mask; the new hidden state.
using BlockStep = std::function<tensor::Tensor(std::size_t, const tensor::Tensor&, kv_cache::KvCache&,
                                               const layers_masker::AttentionMask&)>;
// Mask (one per distinct window of `layer_windows`, one entry per block),
// the blocks in order (each on its device), the final norm (`m.layer_norm`
// when set, else `m.norm`), the spans' rows and the head. Holds the cache
// lock for the whole pass.
tensor::Tensor run_decoder(DecoderEnds& m, const tensor::Tensor& input_embeds, const tensor::Tensor& input_ids,
                           const std::vector<std::size_t>& seqlen_offsets, ContextLens context_lens,
                           const PagedAttentionInputMetadata* paged,
                           const std::vector<std::optional<std::size_t>>& layer_windows, const BlockStep& step);
// `run_decoder` over the embeddings of `input_ids`, each block masked by its
// attention's window (`self_attn.params.sliding_window`).
template <class Block>
tensor::Tensor run_blocks(DecoderFrame<Block>& m, const tensor::Tensor& input_ids,
                          const std::vector<std::size_t>& seqlen_offsets, ContextLens context_lens,
                          const PagedAttentionInputMetadata* paged, const BlockStep& step) {
    std::vector<std::optional<std::size_t>> windows;
    windows.reserve(m.layers.size());
    for (const Block& b : m.layers) windows.push_back(b.self_attn.params.sliding_window);
    return run_decoder(m.ends, m.ends.embed_tokens.forward(input_ids), input_ids, seqlen_offsets,
                       std::move(context_lens), paged, windows, step);
}

tensor::Tensor norm_forward(const layers::RmsNorm& norm, const tensor::Tensor& x);
tensor::Tensor norm_forward(const layers::LayerNorm& norm, const tensor::Tensor& x);
// The pre-norm residual block: h = attend(input_layernorm(x)) + x, then
// mlp(post_attention_layernorm(h)) + h.
template <class Block, class Attend, class Mlp>
tensor::Tensor pre_norm_block(const Block& b, const tensor::Tensor& x, Attend&& attend, Mlp&& mlp) {
    const tensor::Tensor h = attend(norm_forward(b.input_layernorm, x)) + x;
    return mlp(norm_forward(b.post_attention_layernorm, h)) + h;
}

// x [b, s, h·d] to [b, h, s, d]; y back. One-token steps reshape without a swap.
using quantized_llama::merge_heads;
using quantized_llama::split_heads;

// An absent name for lm_head, then "blk.<i>.<part>" for every part of each of
// `layers` decoder layers, in order.
std::vector<std::optional<std::string>> imatrix_names_per_layer(std::size_t layers,
                                                                std::initializer_list<std::string_view> parts);
// The seven names of an attention block with a gated MLP.
inline std::vector<std::optional<std::string>> gated_imatrix_names(std::size_t layers) {
    return imatrix_names_per_layer(layers, {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight",
                                            "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"});
}

}  // namespace velto_nimbrel_core::models
