// One pass of the main loop: schedule, run the prompt and completion steps
// (or one paged step), answer a failed step, and tidy up after the pass.
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/paged_attention/block_hash.hpp"
#include "velto-nimbrel-core/pipeline/streaming.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto_nimbrel_core::engine {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine";

std::string join_lens(const std::vector<std::size_t>& lens) { return fmt::format("{}", fmt::join(lens, ", ")); }

float seconds_f32(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<float>(secs.count()) + static_cast<float>((d - secs).count()) / 1e9f;
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::size_t> lens_of(const std::vector<Sequence*>& seqs) {
    std::vector<std::size_t> lens;
    for (const Sequence* s : seqs) lens.push_back(s->len());
    return lens;
}

// Whether the batch returns raw logits; one batch never mixes both.
bool batch_returns_raw_logits(const std::vector<Sequence*>& seqs) {
    const bool raw = seqs.front()->return_raw_logits();
    for (const Sequence* s : seqs)
        if (s->return_raw_logits() != raw) base::panic("All sequences must either return raw logits, or not.");
    return raw;
}

// The block hashes of a sequence's first `blocks` full blocks, or none when it
// has fewer.
std::optional<std::vector<paged_attention::BlockHash>> leading_block_hashes(const Sequence& s, std::size_t block_size,
                                                           std::size_t blocks) {
    auto hashes =
        paged_attention::hash_block_tokens(s.tokens_for_caching(), block_size, s.multimodal().media_cache_keys);
    if (hashes.size() < blocks) return std::nullopt;
    hashes.resize(blocks);
    return hashes;
}

}  // namespace

void Engine::run_pass(std::vector<std::size_t>& previous_completion_ids, const SharedRng& rng) {
    const auto pass_start = std::chrono::steady_clock::now();
    auto scheduler_lock = scheduler.lock();
    ScheduleOutput output = scheduler->schedule(*counters);

    if (auto* paged = std::get_if<PagedScheduleOutput>(&output)) {
        if (run_paged_pass(*paged, rng, pass_start)) end_of_pass_upkeep();
        return;
    }
    auto& out = std::get<DefaultScheduleOutput>(output);
    if (!run_default_pass(out, previous_completion_ids, rng)) return;
    if (flags.engine_debug && (!out.prompt.empty() || !out.completion.empty()))
        PV_INFO("Prompt[{}] Completion[{}] - {}ms", join_lens(lens_of(out.prompt)), join_lens(lens_of(out.completion)),
                millis_since(pass_start));
    end_of_pass_upkeep();
}

bool Engine::run_default_pass(DefaultScheduleOutput& out, std::vector<std::size_t>& previous_completion_ids,
                              const SharedRng& rng) {
    if (!out.completion.empty() && !run_completion_step(out.completion, previous_completion_ids, rng)) return false;
    if (out.prompt.empty()) return true;
    if (!run_prompt_step(out.prompt, rng)) return false;
    previous_completion_ids.clear();
    return true;
}

bool Engine::run_completion_step(std::vector<Sequence*>& seqs, std::vector<std::size_t>& previous_completion_ids,
                                 const SharedRng& rng) {
    std::vector<std::size_t> ids;
    for (const Sequence* s : seqs) ids.push_back(s->id());
    // The same batch as last time still has its cache in the model.
    const CacheOp before = (flags.no_kv_cache || ids == previous_completion_ids) ? CacheOp::no_op() : CacheOp::copy_in();
    const CacheOp after = flags.no_kv_cache ? CacheOp::reset(false, false) : CacheOp::copy_out();
    const bool raw = batch_returns_raw_logits(seqs);
    try {
        auto p = pipeline->lock();
        auto pc = prefix_cacher.lock();
        p->step(seqs, false, raw, *prefix_cacher, flags.ignore_eos_tokens, rng, DefaultCacheOps{before, after});
    } catch (const base::Error& e) {
        step_error_responses(seqs, "completion step", e.what());
        return false;
    }
    counters->tokens_since_report->fetch_add(seqs.size());
    previous_completion_ids = std::move(ids);
    return true;
}

bool Engine::run_prompt_step(std::vector<Sequence*>& seqs, const SharedRng& rng) {
    const bool raw = batch_returns_raw_logits(seqs);
    const CacheOp before = seqs.front()->token_offset() == 0 ? CacheOp::reset(true, false) : CacheOp::copy_in();
    const CacheOp after = flags.no_kv_cache ? CacheOp::reset(false, false) : CacheOp::copy_out();
    StepDuration took{};
    try {
        auto p = pipeline->lock();
        auto pc = prefix_cacher.lock();
        took = p->step(seqs, true, raw, *prefix_cacher, flags.ignore_eos_tokens, rng, DefaultCacheOps{before, after});
    } catch (const base::Error& e) {
        step_error_responses(seqs, "prompt step", e.what());
        return false;
    }
    std::size_t tokens = 0;
    for (const Sequence* s : seqs) tokens += s->tokens().size();
    counters->tokens_since_report->fetch_add(tokens);
    const float t = seconds_f32(took);
    for (Sequence* s : seqs) {
        // A sequence that finished or failed during its prompt step keeps that state.
        if (s->is_prompt())
            s->set_state(s->single_step() ? SequenceState::done(StopReason::generated_image())
                                          : SequenceState::running_completion());
        s->prompt_tok_per_sec = static_cast<float>(s->len()) / t;
        s->prompt_timestamp = now_millis();
        s->prompt_time = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        s->prompt_start.reset();
    }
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
    // Each choice gets what was generated so far.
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
        auto pc = prefix_cacher.lock();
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
        if (is_prompt && p->cache().kind() == ModelCache::Kind::Hybrid)
            restore_recurrent_prefixes(*p, seqs, block_size, manager);
        std::erase_if(seqs, [](Sequence* s) { return s->is_finished(); });
        if (!seqs.empty()) {
            const bool raw = batch_returns_raw_logits(seqs);
            PagedStepMetadata meta{p->metadata()->sliding_window, manager, block_size};
            try {
                auto pc = prefix_cacher.lock();
                p->step(seqs, is_prompt, raw, *prefix_cacher, flags.ignore_eos_tokens, rng, meta);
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
    std::size_t tokens = 0;
    for (Sequence* s : seqs) tokens += s->is_prompt() ? s->tokens().size() : 1;
    counters->tokens_since_report->fetch_add(tokens);
    snapshot_recurrent_states(seqs, block_size);
    if (flags.engine_debug) {
        const std::string lens = join_lens(lens_of(all));
        PV_INFO("Prompt[{}] Completion[{}] - {}ms", is_prompt ? lens : "", is_prompt ? "" : lens,
                millis_since(pass_start));
    }
    if (!is_prompt) return true;
    const auto now = std::chrono::steady_clock::now();
    for (Sequence* s : all) {
        if (s->prompt_start) {
            const auto elapsed = now - *s->prompt_start;
            s->prompt_tok_per_sec = static_cast<float>(s->len()) / seconds_f32(elapsed);
            s->prompt_time =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            s->prompt_start.reset();
        }
        s->prompt_timestamp = now_millis();
    }
    return true;
}

// A hybrid model's prompt that hit the paged prefix cache resumes from the
// recurrent state stored for that prefix; without one it is recomputed whole.
void Engine::restore_recurrent_prefixes(Pipeline& p, std::vector<Sequence*>& seqs, std::size_t block_size,
                                        const paged_attention::SharedKvCacheManager& manager) {
    auto hybrid = p.cache().hybrid();
    auto pc = prefix_cacher.lock();
    auto restored = [&](Sequence& s, std::size_t hit) {
        if (!s.recurrent_state_idx()) {
            PV_WARN("Sequence {} has paged prefix hit but no recurrent_state_idx; recomputing full prompt.", s.id());
            return false;
        }
        if (hit % block_size != 0) {
            PV_WARN("Sequence {} has non-aligned paged prefix len {}; recomputing full prompt.", s.id(), hit);
            return false;
        }
        const auto hashes = leading_block_hashes(s, block_size, hit / block_size);
        if (!hashes) return false;
        const auto snapshot = prefix_cacher->find_recurrent_snapshot(*hashes);
        if (!snapshot) {
            PV_WARN("No recurrent prefix snapshot for sequence {} at cached prefix length {}; recomputing full prompt.",
                    s.id(), hit);
            return false;
        }
        try {
            hybrid->restore_slot_state(*s.recurrent_state_idx(), *snapshot);
            return true;
        } catch (const base::Error& e) {
            PV_WARN("Failed restoring paged recurrent prefix state for sequence {}: {}", s.id(), e.what());
            return false;
        }
    };
    for (Sequence* s : seqs) {
        const std::size_t hit = s->prefix_cache_len();
        if (hit == 0 || restored(*s, hit)) continue;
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

// A hybrid model stores the recurrent state of every sequence that ends on a
// block boundary, for later prompts with the same prefix.
void Engine::snapshot_recurrent_states(std::vector<Sequence*>& seqs, std::size_t block_size) {
    auto p = pipeline->lock();
    if (p->cache().kind() != ModelCache::Kind::Hybrid) return;
    auto hybrid = p->cache().hybrid();
    auto pc = prefix_cacher.lock();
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
        const auto hashes = leading_block_hashes(*s, block_size, len / block_size);
        if (!hashes) continue;
        prefix_cacher->store_recurrent_snapshot(*hashes, std::move(snapshot));
    }
}

}  // namespace velto_nimbrel_core::engine
