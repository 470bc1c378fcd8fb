#pragma once
// The AnyMoE pipeline: a target pipeline with mixture-of-experts layers built
// from adapter experts. It answers by handing each operation to the target
// under the target's lock (taken by trying and yielding, never waiting on
// the runtime); the step runs with this pipeline and reaches the target one
// operation at a time.

#include "velto-nimbrel-core/pipeline/pipeline.hpp"

namespace velto_nimbrel_core {

class AnyMoePipeline final : public Pipeline {
public:
    explicit AnyMoePipeline(SharedPipeline target);

    const SharedPipeline& target() const { return target_; }

    tensor::Device device() const override;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override;
    std::string name() const override;
    void reset_request_state() override;
    std::shared_ptr<const PipelineMetadata> metadata() const override;
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override { return std::nullopt; }
    // The target's mapper is never passed on.
    const DeviceMapper* layer_mapper() const override { return nullptr; }
    std::shared_ptr<Processor> request_processor() override;
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override;
    std::shared_ptr<const void> processor_config() const override;
    void requantize(velto_nimbrel_quant::IsqType target) override;
    void clone_in_cache(std::vector<Sequence*>& sequences) override;
    void clone_out_cache(std::vector<Sequence*>& sequences) override;
    void reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state, bool alternate_caches,
                           bool load_preallocated) override;
    // The target's cache holder (the engine's request intake asks every pipeline).
    ModelCache& cache() override;
    // The target's forward pass, asked for raw logits when the step asks for them.
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    // Holds the target's lock while the target samples.
    void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override;
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }

private:
    SharedPipeline target_;
};

}  // namespace velto_nimbrel_core
