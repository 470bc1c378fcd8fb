#pragma once
// The pipeline of a vision or audio model: each step runs the model's
// forward pass on the `VisionModelInputs` its architecture's inputs
// processor built and hands the logits to the shared sampling.

#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::pipeline::multimodal {

using normal::SamplingDefaults;

class MultimodalPipeline final : public Pipeline {
public:
    struct Parts {
        std::unique_ptr<MultimodalModel> model;
        std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
        std::shared_ptr<const ChatTemplate> chat_template;
        std::string model_id;
        std::shared_ptr<const PipelineMetadata> metadata;
        std::shared_ptr<Processor> processor;
        std::shared_ptr<const vision_models::PreProcessorConfig> preprocessor_config;
        std::optional<topology::Topology> topology;
        std::shared_ptr<const PromptPrefixer> prompt_prefixer;
        std::unique_ptr<DeviceMapper> mapper;
        std::optional<std::filesystem::path> template_filename;
        std::optional<std::filesystem::path> generation_config;
        std::string config;
        std::optional<std::filesystem::path> processor_filename;
        std::optional<std::filesystem::path> preprocessor_filename;
        std::optional<std::filesystem::path> imatrix;
        std::optional<SamplingDefaults> generation_defaults;
        bool silent = false;
        IsqOrganization isq_organization = IsqOrganization::Default;
    };
    // Panics without a model, tokenizer, chat template, metadata, processor,
    // preprocessor configuration, prompt prefixer or mapper.
    explicit MultimodalPipeline(Parts parts);
    ~MultimodalPipeline() override;

    tensor::Device device() const override { return parts_.model->device(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return parts_.tokenizer; }
    std::string name() const override { return parts_.model_id; }
    void reset_request_state() override { parts_.model->reset_extra_state(); }
    std::shared_ptr<const PipelineMetadata> metadata() const override { return parts_.metadata; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override {
        return parts_.metadata->cache_config;
    }
    const std::optional<SamplingDefaults>& generation_defaults() const { return parts_.generation_defaults; }
    std::optional<SamplingDefaults> sampling_defaults() const override { return parts_.generation_defaults; }
    const DeviceMapper* layer_mapper() const override { return parts_.mapper.get(); }
    std::shared_ptr<Processor> request_processor() override { return parts_.processor; }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return parts_.chat_template; }
    // The `vision_models::PreProcessorConfig`.
    std::shared_ptr<const void> processor_config() const override { return parts_.preprocessor_config; }
    const Parts& parts() const { return parts_; }
    MultimodalModel& model() { return *parts_.model; }

    // Re-quantises the model's layers in place; the companion files are the
    // pipeline's own.
    void requantize(velto_nimbrel_quant::IsqType target) override;

    void clone_in_cache(std::vector<Sequence*>& sequences) override;
    void clone_out_cache(std::vector<Sequence*>& sequences) override;
    void reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state, bool alternate_caches,
                           bool load_preallocated) override;
    velto_nimbrel_core::ModelCache& cache() override;

    std::vector<tensor::Tensor> amoe_gate_vars() override { return parts_.model->amoe_gate_vars(); }
    void amoe_save_gates(const std::filesystem::path& path) override { parts_.model->amoe_save_gates(path); }
    std::size_t amoe_trainable_params() override { return parts_.model->amoe_trainable_params(); }
    bool amoe_supported() const override { return parts_.model->amoe_supported(); }
    std::vector<tensor::Tensor> amoe_cached_gate_outputs() override { return parts_.model->amoe_cached_gate_outputs(); }
    void amoe_create_layers(const AnyMoeExpertSources& sources) override;

    // Inputs must be `VisionModelInputs` (else the "Downcast failed." panic).
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return ModelCategory::vision(parts_.prompt_prefixer); }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override {
        return parts_.model->encoder_cache_stats();
    }

private:
    Parts parts_;
};

}  // namespace velto_nimbrel_core::pipeline::multimodal
