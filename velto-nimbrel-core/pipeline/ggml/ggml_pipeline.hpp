#pragma once
// The pipeline of a model loaded from a legacy GGML file: one device, no
// mapper, no requantisation, no paged attention.

#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::pipeline::ggml {

using gguf::GenerationDefaults;

// The model a GGML pipeline runs: the plain Llama over a normal cache, or
// its adapter form over a full cache.
struct GgmlModel {
    enum class Kind { Llama, XLoraLlama };
    Kind kind = Kind::Llama;
    std::unique_ptr<gguf::QuantizedTextModel> model;
};

class GGMLPipeline final : public Pipeline {
public:
    struct Parts {
        GgmlModel model;
        std::optional<GenerationDefaults> generation_defaults;
        std::string model_id;
        std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
        std::shared_ptr<const ChatTemplate> chat_template;
        std::shared_ptr<const PipelineMetadata> metadata;
        std::optional<velto_nimbrel_core::NonGranularState> non_granular_state;
        bool no_kv_cache = false;
    };
    explicit GGMLPipeline(Parts parts);

    tensor::Device device() const override { return parts_.model.model->device(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return parts_.tokenizer; }
    std::string name() const override { return parts_.model_id; }
    // Drops the X-LoRA scalings and zeroes the request counter; nothing without that state.
    void reset_request_state() override;
    std::shared_ptr<const PipelineMetadata> metadata() const override { return parts_.metadata; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override { return std::nullopt; }
    const DeviceMapper* layer_mapper() const override { return nullptr; }
    std::shared_ptr<Processor> request_processor() override { return new_default_processor(); }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return parts_.chat_template; }
    std::shared_ptr<const void> processor_config() const override { return nullptr; }
    const std::optional<GenerationDefaults>& generation_defaults() const { return parts_.generation_defaults; }
    std::optional<SamplingDefaults> sampling_defaults() const override { return parts_.generation_defaults; }
    GgmlModel::Kind model_kind() const { return parts_.model.kind; }
    const std::optional<velto_nimbrel_core::NonGranularState>& non_granular_state() const { return parts_.non_granular_state; }

    // Always refused.
    void requantize(velto_nimbrel_quant::IsqType target) override;

    void clone_in_cache(std::vector<Sequence*>& sequences) override;
    void clone_out_cache(std::vector<Sequence*>& sequences) override;
    void reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state, bool alternate_caches,
                           bool load_preallocated) override;
    velto_nimbrel_core::ModelCache& cache() override;

    // Inputs must be `TextModelInputs`; paged metadata in them is ignored.
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return ModelCategory::text(); }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }

private:
    Parts parts_;
};

}  // namespace velto_nimbrel_core::pipeline::ggml
