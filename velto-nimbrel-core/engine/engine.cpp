#include "velto-nimbrel-core/engine/engine.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "velto-nimbrel-core/engine/engine_instructions.hpp"
#include "velto-nimbrel-core/paged_attention/scheduler.hpp"
#include "velto-nimbrel-core/scheduler/default_scheduler.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace velto_nimbrel_core::engine {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine";

std::atomic<bool>& debug_flag() {
    static std::atomic<bool> flag = [] {
        const char* v = std::getenv("NIMBREL_DEBUG");
        return v != nullptr && std::strstr(v, "1") != nullptr;
    }();
    return flag;
}

std::mutex& search_loader_mutex() {
    static std::mutex m;
    return m;
}
SearchEmbedderLoader& search_loader() {
    static SearchEmbedderLoader loader;
    return loader;
}

// Sends an answer without blocking the engine; a full channel gets it from a task.
template <typename T>
void deliver(runtime::Sender<T> sender, T value) {
    if (!sender.valid()) return;
    if (sender.try_send(value) == runtime::SendStatus::Full) {
        runtime::spawn([sender = std::move(sender), value = std::move(value)]() mutable { sender.send(std::move(value)); });
    }
}

// The engine chooses its scheduler; the schedulers do not know each other.
std::unique_ptr<Scheduler> build_scheduler(const SchedulerConfig& config, TerminateFlag terminate_all) {
    if (const auto* d = std::get_if<DefaultSchedulerConfig>(&config))
        return std::make_unique<DefaultScheduler>(d->max_num_seqs, std::move(terminate_all));
    const auto& p = std::get<PagedSchedulerConfig>(config);
    auto manager = std::make_shared<runtime::Mutex<paged_attention::KvCacheManager>>(
        paged_attention::KvCacheManager(p.config.num_gpu_blocks, p.config.block_size, true));
    return std::make_unique<paged_attention::PagedAttentionScheduler>(p.max_num_seqs, p.config.block_size,
                                                                      std::move(manager), std::move(terminate_all));
}

}  // namespace

std::unique_lock<std::mutex> spin_lock(std::mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        std::this_thread::yield();
        lock.try_lock();
    }
    return lock;
}

bool engine_debug_enabled() { return debug_flag().load(); }
void set_engine_debug(bool on) { debug_flag().store(on); }

const char* search_embedding_model_id(SearchEmbeddingModel) { return "google/embeddinggemma-300m"; }

std::mutex& reasoning_setup_mutex() {
    static std::mutex m;
    return m;
}
ReasoningSetup& registered_reasoning_setup() {
    static ReasoningSetup setup;
    return setup;
}

void set_default_reasoning_setup(ReasoningSetup setup) {
    std::lock_guard lock(reasoning_setup_mutex());
    registered_reasoning_setup() = std::move(setup);
}

ReasoningSetup default_reasoning_setup() {
    std::lock_guard lock(reasoning_setup_mutex());
    return registered_reasoning_setup();
}

void set_search_embedder_loader(SearchEmbedderLoader loader) {
    std::lock_guard lock(search_loader_mutex());
    search_loader() = std::move(loader);
}

std::size_t SequenceIds::current() {
    auto lock = spin_lock(mutex_);
    return next_;
}

void SequenceIds::advance() {
    auto lock = spin_lock(mutex_);
    ++next_;
}

namespace {

// The web-search ranking model of `model`, loaded for a pipeline on `device`.
std::unique_ptr<SearchEmbedder> load_search_embedder(SearchEmbeddingModel model, const tensor::Device& device) {
    const std::string model_id = search_embedding_model_id(model);
    velto_nimbrel_quant::log_info_once(fmt::format("Loading embedding model ({}).", model_id));
    SearchEmbedderLoader loader;
    {
        std::lock_guard lock(search_loader_mutex());
        loader = search_loader();
    }
    if (!loader) base::fail("No embedding model loader is available for {}", model_id);
    EmbeddingLoaderBuilder builder;
    builder.model_id = model_id;
    const std::unique_ptr<Loader> embedding_loader = std::move(builder).build(kAutoEmbeddingLoader);
    SharedPipeline embedding = loader(*embedding_loader, device);
    auto embedder = std::make_unique<SearchEmbedder>();
    {
        auto ep = embedding->lock();
        embedder->tokenizer = ep->tokenizer();
        if (!embedder->tokenizer) base::fail("Embedding model did not expose a tokenizer");
        embedder->max_seq_len = ep->metadata()->max_seq_len;
    }
    embedder->pipeline = std::move(embedding);
    embedder->device = device;
    return embedder;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(RequestSender request_sender, RequestReceiver& request_receiver,
                                       SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                       EngineOptions options, std::shared_ptr<ThroughputLogger> logger) {
    std::shared_ptr<Engine> e(new Engine());
    std::shared_ptr<const PipelineMetadata> metadata;
    tensor::Device device;
    {
        auto p = pipeline->lock();
        metadata = p->metadata();
        device = p->device();
    }
    EngineFlags& flags = e->flags;
    flags.no_kv_cache = options.no_kv_cache || metadata->no_kv_cache;
    flags.no_prefix_cache = options.no_prefix_cache || flags.no_kv_cache || metadata->no_prefix_cache ||
                            options.prefix_cache_n == 0;
    flags.engine_debug = engine_debug_enabled();
    flags.ignore_eos_tokens = options.ignore_eos_tokens;
    flags.log_throughput = options.log_throughput;

    if (options.search_embedding_model)
        e->tools.search_embedder.value = load_search_embedder(*options.search_embedding_model, device);

    e->scheduler.value = build_scheduler(scheduler_config, e->terminate_all_next_step);
    e->scheduler->enable_prefix_caching(!flags.no_prefix_cache);
    const bool paged = e->scheduler->kv_cache_manager() != nullptr;
    e->prefix_cacher.value = std::make_unique<PrefixCacher>(options.prefix_cache_n, flags.no_prefix_cache, paged);
    e->intake.sender = std::move(request_sender);
    e->intake.receiver = std::move(request_receiver);
    e->pipeline = std::move(pipeline);
    e->counters = std::move(logger);
    e->tools.search_callback = std::move(options.search_callback);
    e->tools.tool_callbacks = std::move(options.tool_callbacks);
    e->tools.reasoning_setup =
        options.reasoning_setup ? std::move(options.reasoning_setup) : default_reasoning_setup();
    e->tools.background_tasks.value = std::make_unique<std::vector<runtime::JoinHandle<void>>>();
    return e;
}

std::size_t Engine::instruction_key() { return sequence_ids.current(); }

bool Engine::take_waiting_requests() {
    while (true) {
        Request request;
        const runtime::RecvStatus status = intake.receiver.try_recv(request);
        if (status == runtime::RecvStatus::Empty) return true;
        if (status == runtime::RecvStatus::Closed) return false;
        notify_daemon_workers();
        if (request.is_terminate()) return false;
        handle_request(std::move(request));
    }
}

bool Engine::wait_for_work() {
    if (check_engine_instruction(*this)) {
        notify_daemon_workers();
        return false;
    }
    if (runtime::select({&intake.receiver, &intake.new_work}) != 0u) {
        intake.new_work.try_take();
        return true;
    }
    Request request;
    const runtime::RecvStatus status = intake.receiver.try_recv(request);
    if (status == runtime::RecvStatus::Closed) return false;
    if (status != runtime::RecvStatus::Ok) return true;
    notify_daemon_workers();
    if (request.is_terminate()) return false;
    handle_request(std::move(request));
    return true;
}

void Engine::run() {
    if (flags.log_throughput) counters->enabled->store(true);
    const SharedRng rng = make_sampling_rng(0);
    std::vector<std::size_t> previous_completion_ids;
    while (true) {
        if (check_engine_instruction(*this)) {
            notify_daemon_workers();
            break;
        }
        if (!take_waiting_requests()) break;
        bool idle;
        {
            auto lock = scheduler.lock();
            idle = scheduler->waiting_count() == 0 && scheduler->running_count() == 0;
        }
        if (idle) {
            if (!wait_for_work()) break;
            continue;
        }
        if (terminate_all_next_step->load()) notify_daemon_workers();
        run_pass(previous_completion_ids, rng);
    }
    // Nothing is left unanswered: queued requests and unfinished sequences
    // each get one error.
    intake.receiver.close();
    Request left;
    while (intake.receiver.try_recv(left) == runtime::RecvStatus::Ok)
        answer_dropped_request(std::move(left), "The engine stopped before the request was answered.");
    answer_unfinished("The engine was terminated before the request finished.");
}

void Engine::answer_unfinished(const std::string& message) {
    std::vector<std::unique_ptr<Sequence>> left;
    {
        auto lock = scheduler.lock();
        left = scheduler->take_all();
    }
    std::set<const SequenceGroup*> answered;
    for (auto& s : left) {
        if (s->is_finished()) continue;
        if (!answered.insert(s->group().get()).second) continue;
        deliver<Response>(s->response_sender(), InternalError{message});
    }
}

void answer_dropped_request(Request request, const std::string& message) {
    std::visit(
        [&](auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<GenerationRequest>>) {
                if (kind) deliver<Response>(kind->response_channel, InternalError{message});
            } else if constexpr (std::is_same_v<T, TokenizeRequest>) {
                deliver(kind.response_channel, TokenizerAnswer<std::vector<std::uint32_t>>{std::nullopt, message});
            } else if constexpr (std::is_same_v<T, DetokenizeRequest>) {
                deliver(kind.response_channel, TokenizerAnswer<std::string>{std::nullopt, message});
            }
        },
        request.kind);
}

}  // namespace velto_nimbrel_core::engine
