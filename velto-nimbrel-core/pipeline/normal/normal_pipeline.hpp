#pragma once
// The pipeline of a plain text model (plain, LoRA-merged or X-LoRA): each
// step runs the model's forward pass and hands the logits to the shared
// sampling.

#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::pipeline::normal {

// The sampling defaults a generation_config.json gives.
using SamplingDefaults = velto_nimbrel_core::SamplingDefaults;
// None without a configuration or when it sets none of the eight.
std::optional<SamplingDefaults> sampling_defaults_of(const std::optional<utils::GenerationConfig>& config);

class NormalPipeline final : public Pipeline {
public:
    struct Parts {
        std::optional<SamplingDefaults> generation_defaults;
        std::string model_id;
        std::string config;
        std::optional<topology::Topology> topology;
        std::optional<std::filesystem::path> template_filename;
        std::optional<std::filesystem::path> generation_config;
        std::optional<std::filesystem::path> imatrix;
        std::unique_ptr<TextModel> model;
        std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
        std::shared_ptr<const ChatTemplate> chat_template;
        std::shared_ptr<const PipelineMetadata> metadata;
        std::unique_ptr<DeviceMapper> mapper;
        std::optional<NonGranularState> non_granular_state;
        bool no_kv_cache = false;
        bool silent = false;
        IsqOrganization organization = IsqOrganization::Default;
    };
    explicit NormalPipeline(Parts parts);

    tensor::Device device() const override { return parts_.model->device(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return parts_.tokenizer; }
    std::string name() const override { return parts_.model_id; }
    // Empties the X-LoRA scalings and sets the request counter back to 0.
    void reset_request_state() override;
    std::shared_ptr<const PipelineMetadata> metadata() const override { return parts_.metadata; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override {
        return parts_.metadata->cache_config;
    }
    const DeviceMapper* layer_mapper() const override { return parts_.mapper.get(); }
    std::shared_ptr<Processor> request_processor() override { return new_default_processor(); }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return parts_.chat_template; }
    std::shared_ptr<const void> processor_config() const override { return nullptr; }
    std::optional<SamplingDefaults> sampling_defaults() const override { return parts_.generation_defaults; }
    const std::string& config() const { return parts_.config; }
    TextModel& model() { return *parts_.model; }

    // Re-quantises the model's layers in place.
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
    // Reads the experts' MLP tensors (and trained gates) and has the model
    // build its expert layers.
    void amoe_create_layers(const AnyMoeExpertSources& sources) override;

    // Inputs must be `TextModelInputs` (else the "Downcast failed." panic).
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return ModelCategory::text(); }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }

private:
    Parts parts_;
};

}  // namespace velto_nimbrel_core::pipeline::normal
