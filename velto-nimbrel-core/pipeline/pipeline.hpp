#pragma once
// The model runner that the engine drives.
//
// A pipeline answers questions about its model (device, tokenizer, metadata,
// chat template, request processor), moves KV caches between the model and
// the sequences, and runs one step per scheduled batch. The engine holds it
// as a `SharedPipeline` (the pipeline behind its lock) and keeps the lock for
// every step:
//
//     SharedPipeline p = make_shared_pipeline(std::make_unique<MyPipeline>(...));
//     {
//         auto guard = p->lock();
//         std::string id = guard->name();
//     }
//
// `step` builds the inputs, runs the cache operation before the forward pass,
// runs it, runs the cache operation after it and then calls the pipeline's
// `sample_causal_gen`, which hands the logits to `sample_sequences`
// (pipeline/sampling.hpp). Image, speech, embedding and raw-logits results go
// to the senders of pipeline/response.hpp instead.

#include "platform/runtime/sync.hpp"
#include "platform/tensor/tensor.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-core/paged_attention/cache_config.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/pipeline/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/pipeline/step_cache.hpp"
#include "velto-nimbrel-core/sampler.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_quant {
enum class IsqType : std::uint8_t;
}

namespace velto_nimbrel_core {

namespace pipeline::chat_template {
struct ChatTemplate;
}
using pipeline::chat_template::ChatTemplate;

class Sequence;
class PrefixCacher;
class DeviceMapper;
// Places media placeholder tokens into prompts (pipeline/loaders/arch_loader.hpp).
class PromptPrefixer;
using MultimodalPromptPrefixer = PromptPrefixer;
struct AnyMoeExpertSources;
struct AnyMoeTrainingInputs;
struct AnyMoeTrainingResult;

// The kind of model a pipeline serves: text 0, vision 1 (with the prompt
// prefixer of its architecture), diffusion 2, speech 4, embedding 5.
struct ModelCategory {
    enum class Kind : std::uint8_t { Text = 0, Vision = 1, Diffusion = 2, Speech = 4, Embedding = 5 };
    Kind kind = Kind::Text;
    std::shared_ptr<const MultimodalPromptPrefixer> prefixer;  // vision only

    static ModelCategory text() { return {Kind::Text, nullptr}; }
    static ModelCategory diffusion() { return {Kind::Diffusion, nullptr}; }
    static ModelCategory speech() { return {Kind::Speech, nullptr}; }
    static ModelCategory embedding() { return {Kind::Embedding, nullptr}; }
    static ModelCategory vision(std::shared_ptr<const MultimodalPromptPrefixer> p) { return {Kind::Vision, std::move(p)}; }
};

using StepDuration = std::chrono::nanoseconds;

class MetadataAccess {
public:
    virtual ~MetadataAccess() = default;
    virtual tensor::Device device() const = 0;
    virtual std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const = 0;
    virtual std::string name() const = 0;
    virtual void reset_request_state() = 0;
    virtual std::shared_ptr<const PipelineMetadata> metadata() const = 0;
    // The model's default sampling values; none unless the pipeline has some.
    virtual std::optional<SamplingDefaults> sampling_defaults() const { return std::nullopt; }
    virtual std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const = 0;
    virtual const DeviceMapper* layer_mapper() const = 0;
    virtual std::shared_ptr<Processor> request_processor() = 0;
    virtual std::shared_ptr<const ChatTemplate> pipeline_chat_template() const = 0;
    virtual std::shared_ptr<const void> processor_config() const = 0;
};

class Requantization {
public:
    virtual ~Requantization() = default;
    // Throws base::Error with the pipeline's refusal.
    virtual void requantize(velto_nimbrel_quant::IsqType target) = 0;
};

class CacheControl {
public:
    virtual ~CacheControl() = default;
    virtual void clone_in_cache(std::vector<Sequence*>& sequences) = 0;
    virtual void clone_out_cache(std::vector<Sequence*>& sequences) = 0;
    virtual void reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state, bool alternate_caches,
                                   bool load_preallocated) = 0;
    virtual ModelCache& cache() = 0;
};

// Only pipelines that implement a hook may be asked it; the defaults panic
// ("internal error: entered unreachable code"), except `amoe_supported`.
class AnyMoeHooks {
public:
    virtual ~AnyMoeHooks() = default;
    virtual std::vector<tensor::Tensor> amoe_gate_vars();
    virtual void amoe_save_gates(const std::filesystem::path& path);
    virtual std::size_t amoe_trainable_params();
    virtual bool amoe_supported() const { return false; }
    // One tensor per AnyMoE layer: the gate output it kept from the latest forward pass.
    virtual std::vector<tensor::Tensor> amoe_cached_gate_outputs();
    virtual void amoe_create_layers(const AnyMoeExpertSources& sources);
    virtual std::shared_ptr<AnyMoeTrainingResult> amoe_train(const AnyMoeTrainingInputs& inputs);
};

class Pipeline : public MetadataAccess, public Requantization, public CacheControl, public AnyMoeHooks {
public:
    // One forward pass over a batch's inputs; throws base::Error.
    virtual ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) = 0;

    // One step over the batch, the same for every pipeline kind: inputs from
    // the request processor's inputs processor, the cache operation before the
    // forward pass (default arm) or the recurrent-state slots (paged arm), one
    // forward pass, the cache operation after it, then sampling or one of the
    // response senders. Returns the time of the forward pass and of the
    // finishing phase; throws base::Error for a failed step (a forward error
    // skips the after-forward operation and sends nothing).
    StepDuration step(std::vector<Sequence*>& sequences, bool is_prompt, bool return_raw_logits,
                      PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng, StepCacheMode cache_mode);

    // Samples the next token of every sequence from its logits (one tensor per
    // sequence, in batch order) and hands each on to finishing.
    virtual void sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                   PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) = 0;

    virtual ModelCategory category() const = 0;
    virtual std::optional<EncoderCacheCounters> encoder_cache_stats() const = 0;
};

// A pipeline behind the lock taken for every step, by creation and by reload.
class PipelineMutex {
public:
    class Guard {
    public:
        Pipeline& operator*() const { return *pipeline_; }
        Pipeline* operator->() const { return pipeline_; }

    private:
        friend class PipelineMutex;
        Guard(std::unique_lock<std::mutex> lock, Pipeline* p) : lock_(std::move(lock)), pipeline_(p) {}
        std::unique_lock<std::mutex> lock_;
        Pipeline* pipeline_;
    };

    explicit PipelineMutex(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

    // Tries, yields the thread while the lock is held, tries again.
    Guard lock();
    std::optional<Guard> try_lock();

private:
    std::mutex mutex_;
    std::unique_ptr<Pipeline> pipeline_;
};

using SharedPipeline = std::shared_ptr<PipelineMutex>;

inline SharedPipeline make_shared_pipeline(std::unique_ptr<Pipeline> pipeline) {
    return std::make_shared<PipelineMutex>(std::move(pipeline));
}

}  // namespace velto_nimbrel_core
