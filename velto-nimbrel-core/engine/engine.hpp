#pragma once
// The per-model engine: its request channel, pipeline, scheduler, prefix
// cacher and counters, the request handling that turns requests into
// sequences, and the main loop that runs pipeline steps until it is told to
// stop. Engines are started by `spawn_engine_instance` (engine_instance.hpp);
// callers only send requests.

#include "platform/runtime/notify.hpp"
#include "velto-nimbrel-core/engine/logger.hpp"
#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/request.hpp"
#include "velto-nimbrel-core/scheduler/scheduler.hpp"
#include "velto-nimbrel-core/search/search_types.hpp"
#include "velto-nimbrel-core/tool_callback.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::engine {

class Engine;

enum class SearchEmbeddingModel : std::uint8_t { EmbeddingGemma300M };
// "google/embeddinggemma-300m".
const char* search_embedding_model_id(SearchEmbeddingModel model);

struct SearchEmbedder {
    SharedPipeline pipeline;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
    std::size_t max_seq_len = 0;
    tensor::Device device;
};

// Loads, from the hub, the web-search ranking model that `loader` (an
// `EmbeddingLoader`) describes, for an engine running on `device`; the
// embedding pipeline's loading code registers it. Throws base::Error.
using SearchEmbedderLoader = std::function<SharedPipeline(const Loader& loader, const tensor::Device& device)>;
void set_search_embedder_loader(SearchEmbedderLoader loader);

// Gives a new sequence its reasoning parser from the pipeline's chat template.
using ReasoningSetup = std::function<void(Pipeline& pipeline, Sequence& seq)>;
// The set-up every engine built without one of its own gets (the reasoning
// parsers' library registers it).
void set_default_reasoning_setup(ReasoningSetup setup);
ReasoningSetup default_reasoning_setup();

struct EngineOptions {
    std::shared_ptr<const SearchCallback> search_callback;
    std::map<std::string, RegisteredTool> tool_callbacks;
    std::size_t prefix_cache_n = 16;
    bool no_kv_cache = false;
    bool no_prefix_cache = false;
    bool ignore_eos_tokens = false;
    bool log_throughput = false;
    std::optional<SearchEmbeddingModel> search_embedding_model;
    ReasoningSetup reasoning_setup;  // unset: the default set-up
};

// Takes a mutex by spinning: try, yield the thread, try again.
std::unique_lock<std::mutex> spin_lock(std::mutex& mutex);

// One owned part of the engine behind its own lock.
template <typename T> struct Guarded {
    std::mutex mutex;
    std::unique_ptr<T> value;

    std::unique_lock<std::mutex> lock() { return spin_lock(mutex); }
    T& operator*() const { return *value; }
    T* operator->() const { return value.get(); }
};

// Where requests come in: the engine's own channel and the signal that wakes
// an idle main loop when work is added from another thread.
struct RequestIntake {
    RequestSender sender;
    RequestReceiver receiver;
    runtime::Notify new_work;
};

// The id the next sequence gets; taken when it is built, advanced once it is queued.
class SequenceIds {
public:
    std::size_t current();
    void advance();

private:
    std::mutex mutex_;
    std::size_t next_ = 0;
};

struct EngineFlags {
    bool no_kv_cache = false;
    bool no_prefix_cache = false;
    bool engine_debug = false;
    bool ignore_eos_tokens = false;
    bool log_throughput = false;
};

// What chat requests with tools reach: the tool-calling loop and its callbacks,
// the web-search ranking model, and the reasoning parser set-up.
struct ToolServices {
    std::shared_ptr<const SearchCallback> search_callback;
    std::map<std::string, RegisteredTool> tool_callbacks;
    Guarded<SearchEmbedder> search_embedder;
    ReasoningSetup reasoning_setup;
    // The running tool-calling loops.
    Guarded<std::vector<runtime::JoinHandle<void>>> background_tasks;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Builds the engine (its scheduler, prefix cacher and, when asked, the
    // search embedding model). The receiver is taken only on success.
    static std::shared_ptr<Engine> create(RequestSender request_sender, RequestReceiver& request_receiver,
                                          SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                          EngineOptions options, std::shared_ptr<ThroughputLogger> logger);

    // The main loop; returns when the engine stops. Whatever is still queued
    // or running then gets one error answer.
    void run();

    void handle_request(Request request);
    void add_request(GenerationRequest request);
    // Spawns the tool-calling loop of a chat request and returns at once.
    void start_tool_loop(GenerationRequest request);

    // The engine's key in the instruction table: the current sequence-id value.
    std::size_t instruction_key();

    // One error answer for every request whose sequences are still queued or running.
    void answer_unfinished(const std::string& message);

    // ---- the engine's parts, shared with request handling
    SharedPipeline pipeline;
    RequestIntake intake;
    Guarded<Scheduler> scheduler;
    Guarded<PrefixCacher> prefix_cacher;
    SequenceIds sequence_ids;
    std::shared_ptr<ThroughputLogger> counters;
    TerminateFlag terminate_all_next_step = std::make_shared<std::atomic<bool>>(false);
    EngineFlags flags;
    ToolServices tools;

private:
    Engine() = default;
    // Handles every request already waiting; false once the engine must stop.
    bool take_waiting_requests();
    // Sleeps until a request or new work comes; false once the engine must stop.
    bool wait_for_work();
    void run_pass(std::vector<std::size_t>& previous_completion_ids, const SharedRng& rng);
    bool run_default_pass(DefaultScheduleOutput& output, std::vector<std::size_t>& previous_completion_ids,
                          const SharedRng& rng);
    bool run_completion_step(std::vector<Sequence*>& seqs, std::vector<std::size_t>& previous_completion_ids,
                             const SharedRng& rng);
    bool run_prompt_step(std::vector<Sequence*>& seqs, const SharedRng& rng);
    bool run_paged_pass(PagedScheduleOutput& output, const SharedRng& rng,
                        std::chrono::steady_clock::time_point pass_start);
    void restore_recurrent_prefixes(Pipeline& p, std::vector<Sequence*>& seqs, std::size_t block_size,
                                    const paged_attention::SharedKvCacheManager& manager);
    void snapshot_recurrent_states(std::vector<Sequence*>& seqs, std::size_t block_size);
    void step_error_responses(std::vector<Sequence*>& seqs, const std::string& step_name, const std::string& error);
    void end_of_pass_upkeep();
    void tokenize(TokenizeRequest request);
    void detokenize(DetokenizeRequest request);
    void enqueue_sequence(Pipeline& p, std::unique_ptr<Sequence> seq);
};

// Answers a request that will never be handled (its engine stopped): one
// error on its own channel.
void answer_dropped_request(Request request, const std::string& message);

// Process-wide engine debug switch (NIMBREL_DEBUG containing "1"); copied
// into every engine when it is built.
bool engine_debug_enabled();
void set_engine_debug(bool on);

}  // namespace velto_nimbrel_core::engine
