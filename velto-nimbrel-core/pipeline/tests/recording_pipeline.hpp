#pragma once
// A pipeline for the step's tests: every operation the step reaches is
// written to `calls`, the forward pass returns a scripted result, and its
// inputs processor records what it was given.

#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <functional>
#include <string>
#include <vector>

namespace pipeline_tests {

using namespace velto_nimbrel_core;

class RecordingPipeline;

struct SeenInputs {
    bool is_prompt = false;
    bool is_xlora = false;
    bool no_kv_cache = false;
    bool return_raw_logits = false;
    std::optional<PagedStepMetadata> paged;
    const DeviceMapper* mapper = nullptr;
    std::shared_ptr<const void> extra_config;
    std::size_t sequences = 0;
};

class RecordingInputsProcessor final : public InputsProcessor {
public:
    explicit RecordingInputsProcessor(RecordingPipeline* owner) : owner_(owner) {}
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Text; }

private:
    RecordingPipeline* owner_;
};

class RecordingProcessor final : public Processor {
public:
    explicit RecordingProcessor(RecordingPipeline* owner) : owner_(owner) {}
    std::shared_ptr<const InputsProcessor> inputs_processor() const override {
        return std::make_shared<RecordingInputsProcessor>(owner_);
    }
    TemplateAction template_action() const override { return TemplateAction::Keep; }

private:
    RecordingPipeline* owner_;
};

class RecordingPipeline : public Pipeline {
public:
    std::vector<std::string> calls;
    std::vector<SeenInputs> seen;
    // The forward result for a batch of n sequences (may throw).
    std::function<ForwardResult(std::size_t n, bool raw)> forward;
    std::function<void()> inputs_error;  // thrown from the inputs processor when set
    std::vector<std::vector<std::size_t>> sampled_shapes;
    fakes::FakeModelCache model_cache;
    std::shared_ptr<PipelineMetadata> meta = std::make_shared<PipelineMetadata>();
    const DeviceMapper* mapper = nullptr;
    std::shared_ptr<const void> config;
    ModelCategory category_ = ModelCategory::text();
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer_ = fakes::tokenizer();
    std::shared_ptr<const ChatTemplate> chat_template_;
    std::function<void()> on_sample;

    RecordingPipeline();

    tensor::Device device() const override { return tensor::Device::cpu(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return tokenizer_; }
    std::string name() const override { return "recording"; }
    void reset_request_state() override { calls.push_back("reset_request_state"); }
    std::shared_ptr<const PipelineMetadata> metadata() const override { return meta; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override { return std::nullopt; }
    const DeviceMapper* layer_mapper() const override { return mapper; }
    std::shared_ptr<Processor> request_processor() override { return std::make_shared<RecordingProcessor>(this); }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override { return chat_template_; }
    std::shared_ptr<const void> processor_config() const override { return config; }
    void requantize(velto_nimbrel_quant::IsqType) override {}
    void clone_in_cache(std::vector<Sequence*>&) override { calls.push_back("copy_in"); }
    void clone_out_cache(std::vector<Sequence*>&) override { calls.push_back("copy_out"); }
    void reset_model_cache(std::vector<Sequence*>&, bool reset_request_state, bool alternate_caches,
                           bool load_preallocated) override;
    ModelCache& cache() override {
        calls.push_back("cache");
        return model_cache;
    }
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return category_; }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return std::nullopt; }
};

// Logits [n, 1, vocab] with row i peaked at token i + 1.
tensor::Tensor batch_logits(std::size_t n);

}  // namespace pipeline_tests
