#pragma once
// The Gemma 3n model on the text road: token embeddings, the per-layer ids
// and the text decoder, behind the pipeline's text-model interface with its
// in-situ quantisation lists.
//
//   auto m = gemma3n_model_new(json::read<Gemma3nConfig>(text), weights, LoadingMetadata{}, AttentionImplementation::Eager);
//   Tensor logits = m->forward(ids, {0}, {{n - 1, 1}}, {n}, nullptr, {});

#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/text.hpp"

#include <memory>

namespace velto_nimbrel_core::vision_models::gemma3n {

// The image and audio soft tokens of a prompt.
inline constexpr std::uint32_t kImageSoftToken = 262145;
inline constexpr std::uint32_t kAudioSoftToken = 262273;

class Gemma3nModel final : public models::DecoderModel {
public:
    // lm_head; per layer q, k, v, o, gate, up, down; the AltUp projections,
    // their unembedding twins and the per-layer model projection.
    std::vector<models::QuantizableLayer> quantizable_layers() override;
    models::ResidualTensors residual_tensors() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;
    tensor::Device device() const override { return text->device; }
    kv_cache::ModelCache& cache() override { return *text->cache; }
    std::size_t max_seq_len() const override { return text->max_seq_len; }
    const ModelShape& shape_summary() const override { return text->shape; }
    const DeviceMapper* layer_mapper() const override { return text->mapper.get(); }

    // The ids with every id at or above the per-layer vocabulary replaced by 0.
    tensor::Tensor per_layer_token_ids(const tensor::Tensor& input_ids) const;

    std::unique_ptr<Gemma3nTextDecoder> text;
    Gemma3nConfig config;
};

// `weights` at the checkpoint root; the decoder reads under
// "model.language_model".
std::unique_ptr<Gemma3nModel> gemma3n_model_new(const Gemma3nConfig& config, const ShardedWeights& weights,
                                                LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
