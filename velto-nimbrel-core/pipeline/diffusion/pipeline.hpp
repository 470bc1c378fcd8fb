#pragma once
// The pipeline of an image-generation model: one step turns every prompt of
// the batch into one RGB image of that prompt's own size.

#include "velto-nimbrel-core/diffusion_models/flux/stepper.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"

#include <memory>
#include <string>

namespace velto_nimbrel_core {

class DiffusionPipeline final : public Pipeline {
public:
    DiffusionPipeline(std::unique_ptr<diffusion_models::DiffusionModel> model, std::string model_id,
                      std::shared_ptr<const PipelineMetadata> metadata);

    tensor::Device device() const override { return model_->device(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return nullptr; }
    std::string name() const override { return model_id_; }
    void reset_request_state() override {}
    std::shared_ptr<const PipelineMetadata> metadata() const override { return metadata_; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override { return std::nullopt; }
    const DeviceMapper* layer_mapper() const override { return nullptr; }
    std::shared_ptr<Processor> request_processor() override;
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return nullptr; }
    std::shared_ptr<const void> processor_config() const override { return nullptr; }
    void requantize(velto_nimbrel_quant::IsqType) override;
    void clone_in_cache(std::vector<Sequence*>&) override {}
    void clone_out_cache(std::vector<Sequence*>&) override {}
    void reset_model_cache(std::vector<Sequence*>&, bool, bool, bool) override {}
    ModelCache& cache() override;
    // Prompts of the same size are generated together, each size apart.
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>&, std::vector<tensor::Tensor>, PrefixCacher&, bool,
                           SharedRng) override;
    ModelCategory category() const override { return ModelCategory::diffusion(); }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }

private:
    std::unique_ptr<diffusion_models::DiffusionModel> model_;
    std::string model_id_;
    std::shared_ptr<const PipelineMetadata> metadata_;
    std::unique_ptr<ModelCache> cache_;
};

// U8 (3, H, W) -> an Rgb8 image.
DynamicImage rgb_image_from_chw(const tensor::Tensor& pixels);

}  // namespace velto_nimbrel_core
