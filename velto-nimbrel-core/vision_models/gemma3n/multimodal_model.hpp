#pragma once
// The Gemma 3n model behind the multimodal pipeline's model interface: the
// forward unpacks the step's Gemma 3n arguments, the encoder cache reports
// its counters and stays across requests.
//
//   auto m = gemma3n_multimodal_model_new(config, weights, std::move(metadata), AttentionImplementation::Eager);
//   Tensor logits = m->forward(ids, std::nullopt, {0}, {{n - 1, 1}}, {}, m->default_extra_inputs(ids), std::nullopt, {});

#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"

#include <memory>

namespace velto_nimbrel_core::vision_models::gemma3n {

class Gemma3nMultimodalModel final : public MultimodalModel {
public:
    explicit Gemma3nMultimodalModel(std::unique_ptr<Gemma3nModel> model);

    pipeline::isq::QuantizableLayers quantizable_layers() override;
    pipeline::isq::ResidualTensors residual_tensors() const override { return model_->residual_tensors(); }
    std::optional<pipeline::isq::ResidualTensors> residual_tensors_experts_only() const override {
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> imatrix_layer_names() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, std::optional<tensor::Tensor> pixel_values,
                           const std::vector<std::size_t>& seqlen_offsets,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                           std::vector<std::size_t> position_ids, ModelSpecificArgs model_specific_args,
                           std::optional<PagedForwardArgs> paged, const FlashParams& flash_meta) override;
    tensor::Device device() const override { return model_->device(); }
    kv_cache::ModelCache& cache() override { return model_->cache(); }
    std::size_t max_seq_len() const override { return model_->max_seq_len(); }
    const paged_attention::ShapeSummary& shape_summary() const override { return model_->shape_summary(); }
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const override {
        return model_->shared_shape_summary();
    }
    ModelSpecificArgs default_extra_inputs(const tensor::Tensor& input_ids) const override;
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override;
    // The encoder cache outlives requests: nothing to clear.
    void reset_extra_state() override {}

    Gemma3nModel& model() { return *model_; }
    const Gemma3nModel& model() const { return *model_; }

private:
    std::unique_ptr<Gemma3nModel> model_;
};

// `vision_architecture` is for tests only.
std::unique_ptr<Gemma3nMultimodalModel> gemma3n_multimodal_model_new(
    const Gemma3nConfig& config, const ShardedWeights& weights, LoadingMetadata metadata,
    AttentionImplementation attention, const VisionArchitecture* vision_architecture = nullptr);

}  // namespace velto_nimbrel_core::vision_models::gemma3n
