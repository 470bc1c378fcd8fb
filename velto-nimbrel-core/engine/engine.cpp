#include "velto-nimbrel-core/engine/engine.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task.hpp"
#include "velto-nimbrel-core/engine/engine_instructions.hpp"
#include "velto-nimbrel-core/paged_attention/block_hash.hpp"
#include "velto-nimbrel-core/paged_attention/scheduler.hpp"
#include "velto-nimbrel-core/pipeline/streaming.hpp"
#include "velto-nimbrel-core/scheduler/default_scheduler.hpp"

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

std::string join_lens(const std::vector<std::size_t>& lens) { return fmt::format("{}", fmt::join(lens, ", ")); }

float seconds_f32(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<float>(secs.count()) + static_cast<float>((d - secs).count()) / 1e9f;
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

void set_search_embedder_loader(SearchEmbedderLoader loader) {
    std::lock_guard lock(search_loader_mutex());
    search_loader() = std::move(loader);
}

std::shared_ptr<Engine> Engine::create(RequestSender request_sender, RequestReceiver& request_receiver,
                                       SharedPipeline pipeline, const SchedulerConfig& scheduler_config,
                                       EngineOptions options, std::shared_ptr<ThroughputLogger> logger) {
    std::shared_ptr<Engine> e(new Engine());
    std::shared_ptr<const PipelineMetadata> metadata;
    {
        auto p = pipeline->lock();
        metadata = p->metadata();
    }
    e->no_kv_cache = options.no_kv_cache || metadata->no_kv_cache;
    e->no_prefix_cache = options.no_prefix_cache || e->no_kv_cache || metadata->no_prefix_cache ||
                         options.prefix_cache_n == 0;

    if (options.search_embedding_model) {
        auto p = pipeline->lock();
        const tensor::Device device = p->device();
        const std::string model_id = search_embedding_model_id(*options.search_embedding_model);
        static std::mutex once_mutex;
        static std::set<std::string> logged;
        {
            std::lock_guard lock(once_mutex);
            const std::string message = fmt::format("Loading embedding model ({}).", model_id);
            if (logged.insert(message).second) PV_INFO("{}", message);
        }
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
        SearchEmbedder embedder;
        {
            auto ep = embedding->lock();
            embedder.tokenizer = ep->tokenizer();
            if (!embedder.tokenizer) base::fail("Embedding model did not expose a tokenizer");
            embedder.max_seq_len = ep->metadata()->max_seq_len;
        }
        embedder.pipeline = std::move(embedding);
        embedder.device = device;
        e->search_embedder = std::move(embedder);
    }

    e->scheduler = build_scheduler(scheduler_config, e->terminate_all_next_step);
    e->scheduler->enable_prefix_caching(!e->no_prefix_cache);
    const bool paged = e->scheduler->kv_cache_manager() != nullptr;
    e->prefix_cacher = std::make_unique<PrefixCacher>(options.prefix_cache_n, e->no_prefix_cache, paged);
    e->engine_debug = engine_debug_enabled();
    e->request_sender = std::move(request_sender);
    e->request_receiver = std::move(request_receiver);
    e->pipeline = std::move(pipeline);
    e->throughput_logger = std::move(logger);
    e->search_callback = std::move(options.search_callback);
    e->tool_callbacks = std::move(options.tool_callbacks);
    e->ignore_eos_tokens = options.ignore_eos_tokens;
    e->log_throughput = options.log_throughput;
    e->tool_loop = std::move(options.tool_loop);
    e->reasoning_setup = std::move(options.reasoning_setup);
    return e;
}

std::size_t Engine::instruction_key() {
    auto lock = spin_lock(id_mutex);
    return next_sequence_id;
}

void Engine::run() {
    if (log_throughput) throughput_logger->enabled->store(true);
    const SharedRng rng = make_sampling_rng(0);
    std::optional<std::vector<std::size_t>> previous_completion_ids;
    previous_completion_ids.emplace();
    const std::string stop_message = "The engine stopped before the request was answered.";
    while (true) {
        if (check_engine_instruction(*this)) {
            notify_daemon_workers();
            break;
        }
        bool stop = false;
        while (true) {
            Request request;
            const runtime::RecvStatus status = request_receiver.try_recv(request);
            if (status == runtime::RecvStatus::Empty) break;
            if (status == runtime::RecvStatus::Closed) {
                stop = true;
                break;
            }
            notify_daemon_workers();
            if (request.is_terminate()) {
                stop = true;
                break;
            }
            handle_request(std::move(request));
        }
        if (stop) break;

        std::size_t waiting, running;
        {
            auto lock = spin_lock(scheduler_mutex);
            waiting = scheduler->waiting_count();
            running = scheduler->running_count();
        }
        if (waiting == 0 && running == 0) {
            if (check_engine_instruction(*this)) {
                notify_daemon_workers();
                break;
            }
            const auto which = runtime::select({&request_receiver, &new_work_signal});
            if (which == 0u) {
                Request request;
                const runtime::RecvStatus status = request_receiver.try_recv(request);
                if (status == runtime::RecvStatus::Closed) break;
                if (status != runtime::RecvStatus::Ok) continue;
                notify_daemon_workers();
                if (request.is_terminate()) break;
                handle_request(std::move(request));
            } else {
                new_work_signal.try_take();
            }
            continue;
        }
        if (terminate_all_next_step->load()) notify_daemon_workers();
        run_pass(previous_completion_ids, rng);
    }
    // Nothing is left unanswered: queued requests and unfinished sequences
    // each get one error.
    request_receiver.close();
    Request left;
    while (request_receiver.try_recv(left) == runtime::RecvStatus::Ok) answer_dropped_request(std::move(left), stop_message);
    answer_unfinished("The engine was terminated before the request finished.");
}

bool Engine::run_pass(std::optional<std::vector<std::size_t>>& previous_completion_ids, const SharedRng& rng) {
    const auto pass_start = std::chrono::steady_clock::now();
    auto scheduler_lock = spin_lock(scheduler_mutex);
    ScheduleOutput output = scheduler->schedule(*throughput_logger);

    if (auto* paged = std::get_if<PagedScheduleOutput>(&output)) {
        const bool ok = run_paged_pass(*paged, rng, pass_start);
        if (ok) end_of_pass_upkeep();
        return ok;
    }
    auto& out = std::get<DefaultScheduleOutput>(output);
    auto raw_logits_of = [](const std::vector<Sequence*>& seqs) {
        const bool raw = seqs.front()->return_raw_logits();
        for (const Sequence* s : seqs)
            if (s->return_raw_logits() != raw) base::panic("All sequences must either return raw logits, or not.");
        return raw;
    };
    const CacheOp after = no_kv_cache ? CacheOp::reset(false, false) : CacheOp::copy_out();

    if (!out.completion.empty()) {
        std::vector<std::size_t> ids;
        for (const Sequence* s : out.completion) ids.push_back(s->id());
        const CacheOp before =
            (no_kv_cache || ids == *previous_completion_ids) ? CacheOp::no_op() : CacheOp::copy_in();
        const bool raw = raw_logits_of(out.completion);
        try {
            auto p = pipeline->lock();
            auto pc = spin_lock(prefix_cacher_mutex);
            p->step(out.completion, false, raw, *prefix_cacher, ignore_eos_tokens, rng, DefaultCacheOps{before, after});
        } catch (const base::Error& e) {
            step_error_responses(out.completion, "completion step", e.what());
            return false;
        }
        throughput_logger->tokens_since_report->fetch_add(out.completion.size());
        *previous_completion_ids = std::move(ids);
    }
    if (!out.prompt.empty()) {
        const bool raw = raw_logits_of(out.prompt);
        const CacheOp before =
            out.prompt.front()->token_offset() == 0 ? CacheOp::reset(true, false) : CacheOp::copy_in();
        StepDuration took{};
        try {
            auto p = pipeline->lock();
            auto pc = spin_lock(prefix_cacher_mutex);
            took = p->step(out.prompt, true, raw, *prefix_cacher, ignore_eos_tokens, rng, DefaultCacheOps{before, after});
        } catch (const base::Error& e) {
            step_error_responses(out.prompt, "prompt step", e.what());
            return false;
        }
        std::size_t tokens = 0;
        for (const Sequence* s : out.prompt) tokens += s->tokens().size();
        throughput_logger->tokens_since_report->fetch_add(tokens);
        const float t = seconds_f32(took);
        for (Sequence* s : out.prompt) {
            // A sequence that finished or failed during its prompt step keeps that state.
            if (s->is_prompt())
                s->set_state(s->single_step() ? SequenceState::done(StopReason::generated_image())
                                              : SequenceState::running_completion());
            const std::uint64_t now = now_millis();
            s->prompt_tok_per_sec = static_cast<float>(s->len()) / t;
            s->prompt_timestamp = now;
            s->prompt_time = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            s->prompt_start.reset();
        }
        previous_completion_ids->clear();
    }
    if (engine_debug && (!out.prompt.empty() || !out.completion.empty())) {
        std::vector<std::size_t> prompt_lens, completion_lens;
        for (const Sequence* s : out.prompt) prompt_lens.push_back(s->len());
        for (const Sequence* s : out.completion) completion_lens.push_back(s->len());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass_start).count();
        PV_INFO("Prompt[{}] Completion[{}] - {}ms", join_lens(prompt_lens), join_lens(completion_lens), ms);
    }
    end_of_pass_upkeep();
    return true;
}

void Engine::end_of_pass_upkeep() {
    {
        auto p = pipeline->lock();
        if (!p->metadata()->no_kv_cache && p->cache().kind() == ModelCache::Kind::Hybrid) {
            const std::vector<std::size_t> slots = scheduler->finished_recurrent_state_indices();
            if (!slots.empty()) {
                auto hybrid = p->cache().hybrid();
                for (std::size_t slot : slots) hybrid->release_slot(slot);
            }
        }
    }
    scheduler->release_finished();
}

void Engine::step_error_responses(std::vector<Sequence*>& seqs, const std::string& step_name,
                                  const std::string& error) {
    PV_ERROR("{} - Model failed with error: {}", step_name, error);
    std::string model;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
    {
        auto p = pipeline->lock();
        model = p->name();
        tokenizer = p->tokenizer();
    }
    for (Sequence* s : seqs) {
        std::string text;
        if (tokenizer) {
            const auto& toks = s->tokens();
            const std::size_t from = std::min(s->prompt_len(), toks.size());
            try {
                text = tokenizer->decode(std::span<const std::uint32_t>(toks).subspan(from), false);
            } catch (const base::Error&) {
                text.clear();
            }
        }
        bool is_chat;
        {
            auto lock = lock_group(*s->group());
            is_chat = s->group()->is_chat;
        }
        if (is_chat) {
            ChatChoice c;
            c.finish_reason = "error";
            c.index = s->response_index();
            c.message.content = text;
            s->add_chat_choice_to_group(std::move(c));
        } else {
            TextChoice c;
            c.finish_reason = "error";
            c.index = s->response_index();
            c.text = text;
            s->add_completion_choice_to_group(std::move(c));
        }
    }
    for (Sequence* s : seqs) {
        auto lock = lock_group(*s->group());
        const SequenceGroup& g = *s->group();
        Response r = g.is_chat ? Response(ModelError{error, pipeline::chat_completion_of(g, *s, model)})
                               : Response(CompletionModelError{error, pipeline::text_completion_of(g, *s, model)});
        s->response_sender().send(std::move(r));
    }
    for (Sequence* s : seqs) s->set_state(SequenceState::error());
    {
        auto p = pipeline->lock();
        p->reset_model_cache(seqs, true, true, false);
        auto pc = spin_lock(prefix_cacher_mutex);
        prefix_cacher->evict_all_caches();
    }
}

bool Engine::run_paged_pass(PagedScheduleOutput& output, const SharedRng& rng,
                            std::chrono::steady_clock::time_point pass_start) {
    if (output.scheduled.empty()) return true;
    bool is_prompt;
    {
        std::lock_guard lock(output.scheduled.front()->mutex);
        is_prompt = output.scheduled.front()->seq->is_prompt();
    }
    if (is_prompt) {
        const std::uint64_t now = now_millis();
        for (auto& h : output.scheduled) {
            std::lock_guard lock(h->mutex);
            h->seq->prompt_timestamp = now;
            h->seq->prompt_start = std::chrono::steady_clock::now();
        }
    }
    std::vector<std::unique_lock<std::mutex>> locks;
    std::vector<Sequence*> all;
    for (auto& h : output.scheduled) {
        locks.emplace_back(h->mutex);
        all.push_back(h->seq.get());
    }
    const std::size_t block_size = *scheduler->block_size();
    auto manager = scheduler->kv_cache_manager();
    if (block_size == 0 || !manager) base::panic("paged step without block size or KV cache manager");
    std::vector<Sequence*> seqs = all;
    std::optional<std::string> step_error;
    {
        auto p = pipeline->lock();
        if (is_prompt && p->cache().kind() == ModelCache::Kind::Hybrid) {
            auto hybrid = p->cache().hybrid();
            auto pc = spin_lock(prefix_cacher_mutex);
            for (Sequence* s : seqs) {
                const std::size_t hit = s->prefix_cache_len();
                if (hit == 0) continue;
                bool keep = false;
                if (!s->recurrent_state_idx()) {
                    PV_WARN("Sequence {} has paged prefix hit but no recurrent_state_idx; recomputing full prompt.",
                            s->id());
                } else if (hit % block_size != 0) {
                    PV_WARN("Sequence {} has non-aligned paged prefix len {}; recomputing full prompt.", s->id(), hit);
                } else {
                    const std::size_t n = hit / block_size;
                    auto hashes = paged_attention::hash_block_tokens(s->tokens_for_caching(), block_size,
                                                                     s->multimodal().media_cache_keys);
                    if (hashes.size() >= n) {
                        hashes.resize(n);
                        if (auto snapshot = prefix_cacher->find_recurrent_snapshot(hashes)) {
                            try {
                                hybrid->restore_slot_state(*s->recurrent_state_idx(), *snapshot);
                                keep = true;
                            } catch (const base::Error& e) {
                                PV_WARN("Failed restoring paged recurrent prefix state for sequence {}: {}", s->id(),
                                        e.what());
                            }
                        } else {
                            PV_WARN(
                                "No recurrent prefix snapshot for sequence {} at cached prefix length {}; recomputing "
                                "full prompt.",
                                s->id(), hit);
                        }
                    }
                }
                if (keep) continue;
                auto m = paged_attention::lock_manager(*manager);
                m->free_sequence(s->id());
                if (!m->allocate_slots(s->id(), s->tokens_for_caching().size(), {})) {
                    PV_WARN("Failed to reallocate fresh paged KV blocks for sequence {} after recurrent-prefix fallback.",
                            s->id());
                    s->set_state(SequenceState::finished_ignored());
                }
                s->set_prefix_cache_len(0);
            }
        }
        seqs.erase(std::remove_if(seqs.begin(), seqs.end(), [](Sequence* s) { return s->is_finished(); }), seqs.end());
        if (!seqs.empty()) {
            const bool raw = seqs.front()->return_raw_logits();
            for (const Sequence* s : seqs)
                if (s->return_raw_logits() != raw) base::panic("All sequences must either return raw logits, or not.");
            PagedStepMetadata meta{p->metadata()->sliding_window, manager, block_size};
            try {
                auto pc = spin_lock(prefix_cacher_mutex);
                p->step(seqs, is_prompt, raw, *prefix_cacher, ignore_eos_tokens, rng, meta);
            } catch (const base::Error& e) {
                step_error = e.what();
            }
        }
    }
    // The error answers take the pipeline lock themselves; the sequences stay locked.
    if (step_error) {
        step_error_responses(seqs, "step", *step_error);
        return false;
    }
    {
        std::size_t tokens = 0;
        for (Sequence* s : seqs) tokens += s->is_prompt() ? s->tokens().size() : 1;
        throughput_logger->tokens_since_report->fetch_add(tokens);
    }
    {
        auto p = pipeline->lock();
        if (p->cache().kind() == ModelCache::Kind::Hybrid) {
            auto hybrid = p->cache().hybrid();
            auto pc = spin_lock(prefix_cacher_mutex);
            for (Sequence* s : seqs) {
                const std::size_t len = s->tokens_for_caching().size();
                if (len == 0 || len % block_size != 0 || !s->recurrent_state_idx()) continue;
                RecurrentStateSnapshot snapshot;
                try {
                    snapshot = hybrid->snapshot_slot_state(*s->recurrent_state_idx());
                } catch (const base::Error& e) {
                    PV_WARN("Failed snapshotting recurrent state for sequence {}: {}", s->id(), e.what());
                    continue;
                }
                if (snapshot.empty()) continue;
                auto hashes = paged_attention::hash_block_tokens(s->tokens_for_caching(), block_size,
                                                                 s->multimodal().media_cache_keys);
                if (hashes.size() < len / block_size) continue;
                hashes.resize(len / block_size);
                prefix_cacher->store_recurrent_snapshot(hashes, std::move(snapshot));
            }
        }
    }
    if (engine_debug) {
        std::vector<std::size_t> lens;
        for (const Sequence* s : all) lens.push_back(s->len());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass_start).count();
        PV_INFO("Prompt[{}] Completion[{}] - {}ms", is_prompt ? join_lens(lens) : "", is_prompt ? "" : join_lens(lens),
                ms);
    }
    if (is_prompt) {
        const auto now = std::chrono::steady_clock::now();
        for (Sequence* s : all) {
            if (s->prompt_start) {
                const auto elapsed = now - *s->prompt_start;
                s->prompt_tok_per_sec = static_cast<float>(s->len()) / seconds_f32(elapsed);
                s->prompt_time = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
                s->prompt_start.reset();
            }
            s->prompt_timestamp = now_millis();
        }
    }
    return true;
}

void Engine::answer_unfinished(const std::string& message) {
    std::vector<std::unique_ptr<Sequence>> left;
    {
        auto lock = spin_lock(scheduler_mutex);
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
