#pragma once
// The pipeline of a model loaded from GGUF files: runs the held quantised
// model's forward pass each step and hands the logits to the shared sampling.

#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::pipeline::gguf {

using GenerationDefaults = velto_nimbrel_core::SamplingDefaults;
// None when the configuration sets none of the eight.
std::optional<GenerationDefaults> generation_defaults_of(const std::optional<utils::GenerationConfig>& config);

// The X-LoRA request state of a quantised adapter model: its frozen scalings dropped, the counter zeroed.
void reset_adapter_request_state(QuantizedTextModel& model,
                                 const std::optional<velto_nimbrel_core::NonGranularState>& state);
// One step of a quantised model: the adapter step for adapter models, else the plain forward.
tensor::Tensor quantized_model_step(QuantizedTextModel& model, const TextModelInputs& inputs, bool no_kv_cache,
                                    const std::optional<velto_nimbrel_core::NonGranularState>& state,
                                    const std::optional<PagedAttentionArg>& paged);

class GGUFPipeline final : public Pipeline {
public:
    struct Parts {
        std::unique_ptr<QuantizedTextModel> model;
        std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
        std::shared_ptr<const ChatTemplate> chat_template;
        std::string model_id;
        std::shared_ptr<const PipelineMetadata> metadata;
        std::unique_ptr<DeviceMapper> mapper;
        std::optional<GenerationDefaults> generation_defaults;
        bool no_kv_cache = false;
        std::optional<velto_nimbrel_core::NonGranularState> non_granular_state;  // X-LoRA scalings freeze
    };
    explicit GGUFPipeline(Parts parts);

    tensor::Device device() const override { return parts_.model->device(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return parts_.tokenizer; }
    std::string name() const override { return parts_.model_id; }
    // Drops the X-LoRA scalings and zeroes the request counter; nothing without that state.
    void reset_request_state() override;
    std::shared_ptr<const PipelineMetadata> metadata() const override { return parts_.metadata; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override;
    const DeviceMapper* layer_mapper() const override { return parts_.mapper.get(); }
    std::shared_ptr<Processor> request_processor() override { return new_default_processor(); }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return parts_.chat_template; }
    std::shared_ptr<const void> processor_config() const override { return nullptr; }
    const std::optional<GenerationDefaults>& generation_defaults() const { return parts_.generation_defaults; }
    std::optional<SamplingDefaults> sampling_defaults() const override { return parts_.generation_defaults; }

    // Always refused: the model is already quantised.
    void requantize(velto_nimbrel_quant::IsqType target) override;

    void clone_in_cache(std::vector<Sequence*>& sequences) override;
    void clone_out_cache(std::vector<Sequence*>& sequences) override;
    void reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state, bool alternate_caches,
                           bool load_preallocated) override;
    velto_nimbrel_core::ModelCache& cache() override;

    // Inputs must be `TextModelInputs` (else the "Downcast failed." panic).
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return ModelCategory::text(); }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }

private:
    Parts parts_;
};

}  // namespace velto_nimbrel_core::pipeline::gguf
