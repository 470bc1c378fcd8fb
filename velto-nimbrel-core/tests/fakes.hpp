#pragma once
// Scripted fake pipelines, caches and parsers for the engine's tests, over a
// tiny word-level tokenizer.

#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/pipeline/response.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

using namespace velto_nimbrel_core;

// Token ids of the test vocabulary (its bytes in the token environment).
enum Tok : std::uint32_t {
    kEos = 0,       // special "<eos>"
    kHello = 1,     // " hello"
    kWorld = 2,     // " world"
    kFoo = 3,       // " foo"
    kBar = 4,       // " bar"
    kSt = 5,        // " ST"
    kOp = 6,        // "OP"
    kEAcuteA = 7,   // "\xC3" (first byte of é)
    kEAcuteB = 8,   // "\xA9"
    kSpmX = 9,      // "▁x"
    kCallOpen = 10, // " <call>"
    kGetTime = 11,  // "get_time"
    kCallClose = 12,// "</call>"
    kA = 13,        // " a"
    kB = 14,        // " b"
    kUnk = 15,
    kVocab = 16,
};

std::shared_ptr<const tokenizers::Tokenizer> tokenizer();
std::shared_ptr<const constraint::ParserFactory> token_env();
const std::string& token_bytes(std::uint32_t id);

// One layer's cache: `len` positions of a float per position.
class FakeKvCache final : public KvCache {
public:
    FakeKvCache(std::vector<float> data, std::size_t capacity) : data_(std::move(data)), capacity_(capacity) {}
    Kind kind() const override { return Kind::Normal; }
    std::optional<tensor::Tensor> key_data() const override;
    std::size_t current_seq_len() const override { return data_.size(); }
    std::size_t capacity_seq_len() const override { return capacity_; }
    void check_len(std::size_t len) const override;
    void set_len(std::size_t len) override;
    std::unique_ptr<KvCache> clone() const override { return std::make_unique<FakeKvCache>(data_, capacity_); }
    void append(float v) { data_.push_back(v); }
    const std::vector<float>& data() const { return data_; }

private:
    std::vector<float> data_;
    std::size_t capacity_;
};

class FakeHybridCache final : public HybridCache {
public:
    explicit FakeHybridCache(std::size_t slots) : free_(slots, true), states_(slots) {}
    RecurrentStateSnapshot snapshot_slot_state(std::size_t slot) const override;
    void restore_slot_state(std::size_t slot, const RecurrentStateSnapshot& snapshot) override;
    void release_slot(std::size_t slot) override;
    std::optional<std::size_t> allocate_slot() override;
    std::optional<tensor::Device> first_recurrent_device() const override { return recurrent_device; }
    std::optional<tensor::Tensor> recurrent_state_indices() const override { return indices; }
    void replace_stored_tensor(tensor::Tensor t) override { indices = std::move(t); }
    std::size_t past_kv_len() const override { return 0; }
    std::optional<tensor::Device> recurrent_device = tensor::Device::cpu();
    std::optional<tensor::Tensor> indices;
    std::vector<bool> free_;
    std::vector<float> states_;
    std::vector<std::size_t> released;
    std::vector<std::pair<std::size_t, float>> restored;
};

class FakeModelCache final : public ModelCache {
public:
    Kind kind_ = Kind::Normal;
    std::vector<bool> plain;  // the per-layer notes `plain_layers` gives
    std::vector<bool> plain_layers() override { return plain; }
    std::mutex mutex;
    FakeHybridCache hybrid_cache{4};
    Kind kind() const override { return kind_; }
    HybridCacheGuard hybrid() override { return HybridCacheGuard(std::unique_lock(mutex), hybrid_cache); }
};

// A configuration description from per-layer lists (layer i: kv_heads[i] heads
// of k_dims[i] / v_dims[i], a KV cache when has_cache[i]).
struct FakeConfigDescription final : ModelConfigDescription {
    std::vector<std::size_t> kv_heads{1}, k_dims{1}, v_dims{1};
    std::vector<bool> has_cache{true};
    std::size_t num_layers() const override { return kv_heads.size(); }
    std::size_t num_kv_heads(std::size_t l) const override { return kv_heads.at(l); }
    std::size_t k_head_dim(std::size_t l) const override { return k_dims.at(l); }
    std::size_t v_head_dim(std::size_t l) const override { return v_dims.at(l); }
    bool layer_has_kv_cache(std::size_t l) const override { return has_cache.at(l); }
};

class FakePipeline;

// Joins the messages' contents with spaces and encodes them; its inputs
// processor hands the batch's sequences to the fake's forward pass.
class FakeProcessor final : public Processor {
public:
    explicit FakeProcessor(FakePipeline* owner = nullptr) : owner_(owner) {}
    ProcessedPrompt process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                            bool add_special_tokens, std::optional<bool> enable_thinking,
                            std::optional<ReasoningEffort> reasoning_effort, const ToolDefinitions& tools) override;
    std::shared_ptr<const InputsProcessor> inputs_processor() const override;
    TemplateAction template_action() const override { return TemplateAction::Keep; }

private:
    FakePipeline* owner_;
};

// The inputs record of the fake: the batch itself.
struct FakeInputs {
    std::vector<Sequence*> seqs;
    bool is_prompt = false;
    bool paged = false;
};

struct StepRecord {
    bool is_prompt = false;
    std::vector<std::size_t> ids;
    std::vector<std::size_t> lens;
    std::vector<std::string> cache_ops;  // "before:...", "after:..."
    std::size_t cacher_entries = 0;      // prefix-cache entries when the step began
    std::size_t cacher_snapshots = 0;    // recurrent snapshots when the step began
};

// A pipeline, stepped by the shared step, whose forward pass chooses each
// sequence's next token with `choose` (logits with that token far ahead). It
// records every step with the cache operations run around its forward pass.
class FakePipeline : public Pipeline {
public:
    FakePipeline();

    // ---- script
    std::function<std::uint32_t(const Sequence&)> choose;
    ModelCategory category_ = ModelCategory::text();
    std::shared_ptr<PipelineMetadata> metadata_;
    std::string name_ = "fake-model";
    bool has_chat_template = true;
    std::atomic<int> fail_steps{0};   // forward passes that fail from now on
    std::atomic<int> panic_steps{0};  // forward passes that hit a broken invariant
    std::chrono::milliseconds sleep{0};  // real time each forward pass takes
    FakeModelCache model_cache;
    std::optional<EncoderCacheCounters> encoder_counters;

    // ---- recorded (guarded by `log_mutex`)
    std::mutex log_mutex;
    std::vector<StepRecord> steps;
    std::atomic<int> reset_request_state_calls{0};
    std::vector<StepRecord> copy_of_steps();

    tensor::Device device() const override { return tensor::Device::cpu(); }
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer() const override { return tokenizer_; }
    std::string name() const override { return name_; }
    void reset_request_state() override { ++reset_request_state_calls; }
    std::shared_ptr<const PipelineMetadata> metadata() const override { return metadata_; }
    std::optional<paged_attention::PagedCacheConfig> paged_cache_settings() const override { return std::nullopt; }
    const DeviceMapper* layer_mapper() const override { return nullptr; }
    std::shared_ptr<Processor> request_processor() override { return std::make_shared<FakeProcessor>(this); }
    std::shared_ptr<const ChatTemplate> pipeline_chat_template() const override;
    std::shared_ptr<const void> processor_config() const override { return nullptr; }
    void requantize(velto_nimbrel_quant::IsqType) override;
    void clone_in_cache(std::vector<Sequence*>&) override;
    void clone_out_cache(std::vector<Sequence*>& seqs) override;
    void reset_model_cache(std::vector<Sequence*>&, bool reset_request_state, bool, bool load_preallocated) override;
    ModelCache& cache() override { return model_cache; }
    ForwardResult run_forward(const ErasedInputs& inputs, bool return_raw_logits) override;
    void sample_causal_gen(std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits,
                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) override;
    ModelCategory category() const override { return category_; }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return encoder_counters; }

    // Called by the fake inputs processor when a step builds its inputs.
    void begin_step();

private:
    enum class Phase { Idle, BeforeForward, AfterForward };
    void record_cache_op(const std::string& op);
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
    Phase phase_ = Phase::Idle;
    std::string pending_before_;
    // The engine's prefix cacher, known from the first sampling; steps read
    // its counts when they reach the forward pass.
    PrefixCacher* cacher_ = nullptr;
};

// Logits of `vocab` entries with `token` far ahead.
tensor::Tensor peaked_logits(std::uint32_t token, std::size_t vocab = kVocab);

// A chooser that emits `script` in order, then the end-of-sequence token.
std::function<std::uint32_t(const Sequence&)> script(std::vector<std::uint32_t> tokens);

// Tool calls written "<call>NAME</call>".
class FakeToolCallMatcher final : public ToolCallMatcher {
public:
    ToolCallPrefix is_tool_call_prefix(std::string_view text) const override;
    ParsedToolCalls parse_tool_calls(std::string_view text) const override;
    std::optional<constraint::GrammarSet> tool_call_grammar_for_text(std::string_view) const override {
        return std::nullopt;
    }
    std::optional<constraint::GrammarSet> tool_call_grammar_for_recipient(std::optional<std::string_view>) const override {
        return std::nullopt;
    }
};

// A sequence over a fake pipeline's settings, with its own group.
struct SequenceFixture {
    ResponseSender sender;
    ResponseReceiver receiver;
    std::shared_ptr<SequenceGroup> group;
    std::vector<std::unique_ptr<Sequence>> seqs;
};
struct FixtureOptions {
    std::vector<std::uint32_t> prompt{kHello, kWorld};
    std::size_t n = 1;
    bool streaming = false;
    bool chat = true;
    std::optional<std::size_t> max_len{};
    std::vector<std::uint32_t> stop_tokens{};
    std::vector<std::string> stop_strings{};
    bool return_logprobs = false;
    std::optional<std::size_t> best_of{};
    std::shared_ptr<const ToolCallMatcher> matcher{};
    std::optional<std::string> prefix{}, suffix{};
    std::size_t channel_capacity = 256;
    std::optional<double> temperature{};  // greedy when absent
};
SequenceFixture make_sequences(const FixtureOptions& o);

// Every response on the channel until it is empty.
std::vector<Response> drain(ResponseReceiver& rx);

// A chat generation request for `text` (content of one user message).
GenerationRequest chat_request(const std::string& text, ResponseSender sender, bool stream = false);

// Starts an engine around a fake pipeline.
struct RunningEngine {
    std::shared_ptr<PipelineMutex> shared;
    FakePipeline* fake = nullptr;
    EngineInstance instance;
    void stop();  // sends Terminate and waits for the thread
};
RunningEngine start_engine(std::unique_ptr<FakePipeline> fake, engine::EngineOptions options = {},
                           SchedulerConfig config = DefaultSchedulerConfig{32},
                           std::chrono::nanoseconds report_interval = std::chrono::seconds(5));

// Receives until a final answer (anything but a chunk without finish reason) or the timeout.
std::vector<Response> collect(ResponseReceiver& rx, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace fakes
