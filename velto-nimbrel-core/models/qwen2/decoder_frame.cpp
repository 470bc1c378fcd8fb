#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include "velto-nimbrel-core/kv_cache/past_length.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/linear.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <cmath>

namespace velto_nimbrel_core::models {

using tensor::Tensor;

namespace {

namespace isq = pipeline::isq;

// The generic quantisation steps over a decoder model's own list.
class LayerListView final : public isq::QuantizableModel {
public:
    explicit LayerListView(DecoderModel& m) : m_(m) {}
    isq::QuantizableLayers quantizable_layers() override { return {m_.quantizable_layers(), m_.layer_mapper()}; }
    isq::QuantizableLayers quantizable_layers_experts_only() override {
        return {m_.quantizable_layers_experts_only(), m_.layer_mapper()};
    }
    ResidualTensors residual_tensors() const override { return m_.residual_tensors(); }
    std::optional<ResidualTensors> residual_tensors_experts_only() const override {
        return m_.residual_tensors_experts_only();
    }
    std::vector<std::optional<std::string>> imatrix_layer_names() const override { return m_.imatrix_layer_names(); }

private:
    DecoderModel& m_;
};

isq::QuantizeRequest isq_request(const QuantizeRequest& r) {
    isq::QuantizeRequest out;
    out.dtype = r.isq;
    out.device = r.device;
    out.topology = r.topology;
    out.silent = r.silent;
    switch (r.imatrix.kind) {
        case ImatrixSource::Kind::None: break;
        case ImatrixSource::Kind::File: out.imatrix = isq::ImatrixSource{isq::ImatrixSource::File{r.imatrix.file}}; break;
        case ImatrixSource::Kind::Collected: out.imatrix = isq::ImatrixSource{isq::ImatrixSource::Collected{}}; break;
    }
    out.organization =
        r.organization == IsqOrganization::Moqe ? isq::IsqOrganization::Moqe : isq::IsqOrganization::Default;
    out.apply_quantization = r.apply;
    out.write_uqff = r.write_uqff;
    return out;
}

}  // namespace

std::vector<std::optional<std::string>> DecoderModel::imatrix_layer_names() const {
    base::fail("This model does not support quantizing with an imatrix.");
}

std::vector<std::optional<std::string>> imatrix_names_per_layer(std::size_t layers,
                                                                std::initializer_list<std::string_view> parts) {
    std::vector<std::optional<std::string>> out{std::nullopt};
    out.reserve(1 + layers * parts.size());
    for (std::size_t i = 0; i < layers; ++i)
        for (const std::string_view part : parts) out.push_back("blk." + std::to_string(i) + "." + std::string(part));
    return out;
}

void DecoderModel::start_imatrix_tracking() { LayerListView(*this).start_imatrix_tracking(); }
void DecoderModel::start_imatrix_tracking_experts_only() { LayerListView(*this).start_imatrix_tracking_experts_only(); }
void DecoderModel::quantize(const QuantizeRequest& request) { LayerListView(*this).quantize(isq_request(request)); }
void DecoderModel::load_from_artifacts(const tensor::Device& device, const topology::Topology* topology, bool silent,
                                       const std::vector<std::filesystem::path>& artifacts) {
    LayerListView(*this).load_from_artifacts(device, topology, silent, artifacts);
}

Tensor DecoderModel::forward(const Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                             ContextLens context_lens, std::vector<std::size_t> position_ids,
                             const std::optional<PagedForwardArgs>& paged, const FlashParams& flash) {
    const PagedAttentionInputMetadata* metadata = paged ? paged->metadata : nullptr;
    if (paged && !metadata) base::panic("a paged step without its metadata");
    return forward(input_ids, seqlen_offsets, std::move(context_lens), position_ids, metadata, flash);
}

void check_attention_heads(std::size_t num_heads, std::size_t num_kv_heads) {
    if (num_heads == 0) base::fail("num_attention_heads must be at least 1, got 0");
    if (num_kv_heads == 0) base::fail("num_key_value_heads must be at least 1, got 0");
}

void log_quantization(const std::optional<QuantizationConfig>& config, std::string_view target) {
    if (!config) return;
    PV_LOG(::logging::Level::Info, target, "Using {} quantization: {}.", config->name(), config->bits_label());
}

tensor::Device layer_device(const LoadingMetadata& ctx, std::size_t i) {
    if (!ctx.mapper) return ctx.real_device;
    return ctx.mapper->layer_device(i, false).value_or(ctx.real_device);
}

ShardedWeights on_layer_device(const LoadingMetadata& ctx, std::size_t i, const ShardedWeights& vb, bool isq) {
    return ctx.mapper ? ctx.mapper->set_layer_device_on_weights(i, vb, isq) : vb.set_device(ctx.real_device);
}

ShardedWeights on_non_mapped_device(const LoadingMetadata& ctx, const ShardedWeights& vb, bool isq) {
    return ctx.mapper ? ctx.mapper->set_non_mapped_device_on_weights(vb, isq) : vb.set_device(ctx.real_device);
}

void no_gating_output() { base::panic("Gating output is not applicable to this layer."); }

void too_few_deltas(std::size_t len) {
    base::panic("index out of bounds: the len is " + std::to_string(len) + " but the index is 1");
}

void no_rotary_for_device() { base::panic("No RoPE for device location!"); }

QuantMethodHandle projection(std::size_t in, std::size_t out, bool bias, const std::optional<QuantizationConfig>& config,
                             const ShardedWeights& vb) {
    return velto_nimbrel_quant::quantized_linear_b(in, out, bias, config, vb);
}

QuantMethodHandle column_parallel(std::size_t in, std::size_t out, bool bias,
                                  const std::optional<QuantizationConfig>& config, const velto_nimbrel_quant::Comm& comm,
                                  const ShardedWeights& vb) {
    return velto_nimbrel_quant::ColumnParallelLayer::create(in, out, config, bias, comm, velto_nimbrel_quant::ShardSpec{},
                                                            vb);
}

QuantMethodHandle row_parallel(std::size_t in, std::size_t out, bool bias,
                               const std::optional<QuantizationConfig>& config, const velto_nimbrel_quant::Comm& comm,
                               const ShardedWeights& vb) {
    return velto_nimbrel_quant::RowParallelLayer::create(in, out, config, bias, comm, vb);
}

velto_nimbrel_quant::Comm layer_comm(const LoadingMetadata& ctx, std::size_t i) {
    if (!ctx.mapper) return {};
    return velto_nimbrel_quant::Comm(ctx.mapper->layer_comm(i));
}

QuantMethodHandle load_lm_head(const LoadingMetadata& ctx, bool tied, const Tensor& embeddings,
                               std::size_t hidden_size, std::size_t vocab_size,
                               const std::optional<QuantizationConfig>& config, const ShardedWeights& root, bool bias) {
    if (tied) {
        const Tensor w = ctx.mapper ? ctx.mapper->move_to_non_mapped_device(embeddings, ctx.loading_isq)
                                    : embeddings.to_device(ctx.real_device);
        return velto_nimbrel_quant::apply_immediate_isq(w, std::nullopt);
    }
    return velto_nimbrel_quant::ReplicatedLayer::create(
        hidden_size, vocab_size, config, bias, on_non_mapped_device(ctx, root.push_prefix("lm_head"), ctx.loading_isq));
}

attention::AttentionParams attention_params(std::size_t num_heads, std::size_t num_kv_heads, std::size_t head_dim,
                                            std::optional<std::size_t> sliding_window) {
    attention::AttentionParams p;
    p.sliding_window = sliding_window;
    p.kv_groups = num_heads / num_kv_heads;
    p.score_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    return p;
}

layers::Embedding load_embed_tokens(const LoadingMetadata& ctx, const ShardedWeights& model, std::size_t vocab_size,
                                    std::size_t hidden_size, const std::optional<QuantizationConfig>& config) {
    return layers::load_embedding(vocab_size, hidden_size,
                                  on_non_mapped_device(ctx, model.push_prefix("embed_tokens"), false), config);
}

void load_norm(layers::RmsNorm& out, std::size_t width, double eps, const ShardedWeights& vb) {
    out = layers::load_rms_norm(width, eps, vb);
}

void load_norm(layers::LayerNorm& out, std::size_t width, double eps, const ShardedWeights& vb) {
    out = layers::load_layer_norm(width, eps, vb);
}

void load_final_norm(DecoderEnds& ends, const LoadingMetadata& ctx, const ShardedWeights& model, std::string_view name,
                     std::size_t hidden_size, double eps, bool layer_norm) {
    const ShardedWeights vb = on_non_mapped_device(ctx, model.push_prefix(std::string(name)), false);
    if (layer_norm)
        load_norm(ends.layer_norm.emplace(), hidden_size, eps, vb);
    else
        load_norm(ends.norm, hidden_size, eps, vb);
}

void finish_decoder(DecoderEnds& ends, LoadingMetadata& ctx, const CacheWindows& cache_windows,
                    const ModelShapeRecord& shape) {
    std::vector<kv_cache::LayerCacheKind> kinds;
    kinds.reserve(cache_windows.size());
    for (const auto& w : cache_windows)
        kinds.push_back(w ? kv_cache::LayerCacheKind{kv_cache::LayerCacheKind::Tag::SlidingAttention, *w}
                          : kv_cache::LayerCacheKind{kv_cache::LayerCacheKind::Tag::FullAttention, shape.max_seq_len});
    ends.cache = std::make_unique<kv_cache::ModelCache>(kv_cache::NormalCache::from_layer_types(std::move(kinds)));
    ends.shape = ModelShape(shape);
    ends.mapper = std::move(ctx.mapper);
    ends.device = ctx.real_device;
    ends.max_seq_len = shape.max_seq_len;
}

std::vector<QuantMethodHandle*> with_mlp_layers(std::vector<QuantMethodHandle*> first, layers::FeedForwardLayer& mlp) {
    for (QuantMethodHandle* l : mlp.quantizable_layers()) first.push_back(l);
    return first;
}

Tensor norm_forward(const layers::RmsNorm& norm, const Tensor& x) { return layers::rms_norm_forward(norm, x); }
Tensor norm_forward(const layers::LayerNorm& norm, const Tensor& x) { return norm.forward(x); }

Tensor run_decoder(DecoderEnds& m, const Tensor& input_embeds, const Tensor& input_ids,
                   const std::vector<std::size_t>& seqlen_offsets, ContextLens context_lens,
                   const PagedAttentionInputMetadata* paged,
                   const std::vector<std::optional<std::size_t>>& layer_windows, const BlockStep& step) {
    auto cache = m.cache->normal();
    const kv_cache::NormalCachePastLength cache_past(*cache);
    const layers_masker::OffsetsPastLength offsets_past(seqlen_offsets);
    const layers_masker::PastLengthSource& past =
        paged ? static_cast<const layers_masker::PastLengthSource&>(offsets_past) : cache_past;
    // One mask per distinct window.
    std::vector<std::pair<std::optional<std::size_t>, layers_masker::AttentionMask>> masks;
    auto mask_for = [&](std::optional<std::size_t> w) -> const layers_masker::AttentionMask& {
        for (const auto& [mw, mask] : masks)
            if (mw == w) return mask;
        layers_masker::AttentionMask mask =
            layers_masker::make_causal_mask(input_ids, past, input_embeds.dtype(), w);
        if (paged && !paged->is_first_prompt_chunk) mask = layers_masker::AttentionMask::none();
        masks.emplace_back(w, std::move(mask));
        return masks.back().second;
    };
    const std::size_t n = layer_windows.size();
    if (cache->caches.size() < n) base::panic("the KV cache has fewer layers than the model");
    masks.reserve(n);
    Tensor x = input_embeds;
    for (std::size_t i = 0; i < n; ++i) {
        if (m.mapper) x = m.mapper->map_to_layer_device(x, i);
        x = step(i, x, cache->caches[i], mask_for(layer_windows[i]));
    }
    x = x.to_device(m.device);
    x = m.layer_norm ? m.layer_norm->forward(x) : layers::rms_norm_forward(m.norm, x);
    x = pipeline::select_context_logits(x, std::move(context_lens));
    return m.lm_head->forward_with_act_cast(x.contiguous());
}

void add_norm(ResidualTensors& out, const std::string& name, const layers::RmsNorm& norm) {
    out.emplace_back(name + ".weight", norm.weight);
}

void add_norm(ResidualTensors& out, const std::string& name, const layers::LayerNorm& norm) {
    out.emplace_back(name + ".weight", norm.weight);
    if (norm.bias) out.emplace_back(name + ".bias", *norm.bias);
}

}  // namespace velto_nimbrel_core::models
