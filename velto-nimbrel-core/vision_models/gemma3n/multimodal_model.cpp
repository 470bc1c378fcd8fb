#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::vision_models::gemma3n {

Gemma3nMultimodalModel::Gemma3nMultimodalModel(std::unique_ptr<Gemma3nModel> model) : model_(std::move(model)) {
    if (!model_) base::panic("Gemma 3n multimodal model without its model");
}

pipeline::isq::QuantizableLayers Gemma3nMultimodalModel::quantizable_layers() {
    return {model_->quantizable_layers(), model_->layer_mapper()};
}

std::vector<std::optional<std::string>> Gemma3nMultimodalModel::imatrix_layer_names() const {
    throw base::Error("This model does not support quantizing with an imatrix.");
}

tensor::Tensor Gemma3nMultimodalModel::forward(const tensor::Tensor& input_ids,
                                               std::optional<tensor::Tensor> pixel_values,
                                               const std::vector<std::size_t>& seqlen_offsets,
                                               std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                               std::vector<std::size_t> position_ids,
                                               ModelSpecificArgs model_specific_args,
                                               std::optional<PagedForwardArgs> paged, const FlashParams& flash_meta) {
    (void)position_ids, (void)paged, (void)flash_meta;
    // Released on every exit with the by-value argument.
    const auto& args = model_specific_args.expect<Gemma3nSpecificArgs>("Downcast to Gemma3nSpecificArgs failed");
    return model_->forward_media(input_ids, pixel_values, args, seqlen_offsets, std::move(context_lens));
}

ModelSpecificArgs Gemma3nMultimodalModel::default_extra_inputs(const tensor::Tensor&) const {
    return ModelSpecificArgs::of(Gemma3nSpecificArgs{});
}

std::optional<EncoderCacheCounters> Gemma3nMultimodalModel::encoder_cache_stats() const {
    std::unique_lock lock(*model_->encoder_cache_mutex);
    auto c = model_->encoder_cache->counters();
    lock.unlock();
    return EncoderCacheCounters{c.hits, c.misses};
}

std::unique_ptr<Gemma3nMultimodalModel> gemma3n_multimodal_model_new(const Gemma3nConfig& config,
                                                                     const ShardedWeights& weights,
                                                                     LoadingMetadata metadata,
                                                                     AttentionImplementation attention,
                                                                     const VisionArchitecture* vision_architecture) {
    return std::make_unique<Gemma3nMultimodalModel>(
        gemma3n_model_new(config, weights, std::move(metadata), attention, vision_architecture));
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
