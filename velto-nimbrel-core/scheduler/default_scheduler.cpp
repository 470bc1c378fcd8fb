#include "velto-nimbrel-core/scheduler/default_scheduler.hpp"


#include <algorithm>
#include <cmath>
#include <tuple>

namespace velto_nimbrel_core {
namespace {

using BucketKey = std::tuple<std::size_t, bool, std::size_t>;

BucketKey bucket_key(const Sequence& s) {
    const bool prompt_with_images = s.multimodal().input_images.has_value() && s.is_prompt();
    return {s.len(), prompt_with_images, s.token_offset()};
}

void store_counters(SchedulerCounters& counters, std::size_t running, std::size_t waiting) {
    counters.running->store(running);
    counters.waiting->store(waiting);
}

}  // namespace

BucketedSequences bucket_sequences_by_length(SequenceQueue running, SequenceQueue waiting, bool discrete) {
    struct Bucket {
        BucketKey key;
        std::vector<std::unique_ptr<Sequence>> seqs;
        double priority = 0.0;
    };
    // Buckets in the order their first sequence appears, so scheduling is the
    // same in every run.
    std::vector<Bucket> buckets;
    for (auto& seq : running) {
        const BucketKey key = bucket_key(*seq);
        auto it = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.key == key; });
        if (it == buckets.end()) {
            buckets.push_back(Bucket{key, {}, 0.0});
            it = std::prev(buckets.end());
        }
        if (!discrete)
            it->priority += std::log2(static_cast<double>(seq->len())) + static_cast<double>(seq->urgency);
        it->seqs.push_back(std::move(seq));
    }
    running.clear();
    if (buckets.size() <= 1) {
        for (auto& b : buckets)
            for (auto& s : b.seqs) {
                s->urgency = 0;
                running.push_back(std::move(s));
            }
        return {std::move(running), std::move(waiting)};
    }
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < buckets.size(); ++i) {
        if (discrete) {
            if (std::get<0>(buckets[i].key) < std::get<0>(buckets[chosen].key)) chosen = i;
        } else if (buckets[i].priority >= buckets[chosen].priority) {
            chosen = i;
        }
    }
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        for (auto& s : buckets[i].seqs) {
            if (i == chosen) {
                s->urgency = 0;
                running.push_back(std::move(s));
            } else {
                s->urgency += 1;
                waiting.push_back(std::move(s));
            }
        }
    }
    return {std::move(running), std::move(waiting)};
}

DefaultScheduler::DefaultScheduler(std::size_t max_num_seqs, TerminateFlag terminate_all)
    : max_num_seqs_(max_num_seqs), terminate_all_(std::move(terminate_all)) {}

void DefaultScheduler::enqueue_sequence(std::unique_ptr<Sequence> seq) {
    if (seq->is_running())
        running_.push_back(std::move(seq));
    else
        waiting_.push_back(std::move(seq));
}

void DefaultScheduler::release_finished() {
    SequenceQueue kept;
    for (auto& s : running_)
        if (!s->is_finished()) kept.push_back(std::move(s));
    running_ = std::move(kept);
}

std::vector<std::size_t> DefaultScheduler::finished_recurrent_state_indices() const {
    std::vector<std::size_t> out;
    for (const auto& s : running_)
        if (s->is_finished() && s->recurrent_state_idx()) out.push_back(*s->recurrent_state_idx());
    return out;
}

std::vector<std::unique_ptr<Sequence>> DefaultScheduler::take_all() {
    std::vector<std::unique_ptr<Sequence>> out;
    for (auto& s : running_) out.push_back(std::move(s));
    for (auto& s : waiting_) out.push_back(std::move(s));
    running_.clear();
    waiting_.clear();
    return out;
}

ScheduleOutput DefaultScheduler::schedule(SchedulerCounters& counters) {
    SequenceQueue running;
    for (auto& s : running_)
        if (s->is_running()) running.push_back(std::move(s));
    running_.clear();
    SequenceQueue waiting = std::move(waiting_);
    waiting_.clear();

    DefaultScheduleOutput out;
    if (running.empty() && waiting.empty()) {
        store_counters(counters, 0, 0);
        return out;
    }
    if (running.empty()) {
        while (!waiting.empty()) {
            auto s = std::move(waiting.front());
            waiting.pop_front();
            s->set_state(SequenceState::running_prompt());
            running.push_back(std::move(s));
        }
        auto bucketed = bucket_sequences_by_length(std::move(running), std::move(waiting), true);
        running_ = std::move(bucketed.running);
        waiting_ = std::move(bucketed.waiting);
        store_counters(counters, running_.size(), waiting_.size());
        for (auto& s : running_) out.prompt.push_back(s.get());
        return out;
    }
    if (!waiting.empty()) {
        SequenceQueue still_waiting;
        while (!waiting.empty()) {
            auto s = std::move(waiting.front());
            waiting.pop_front();
            if (running.size() + 1 > max_num_seqs_) {
                still_waiting.push_back(std::move(s));
                continue;
            }
            if (s->is_waiting()) s->set_state(SequenceState::running_prompt());
            running.push_back(std::move(s));
        }
        auto bucketed = bucket_sequences_by_length(std::move(running), std::move(still_waiting), false);
        running_ = std::move(bucketed.running);
        waiting_ = std::move(bucketed.waiting);
        store_counters(counters, running_.size(), waiting_.size());
        for (auto& s : running_) {
            if (s->is_completion())
                out.completion.push_back(s.get());
            else
                out.prompt.push_back(s.get());
        }
        return out;
    }
    auto bucketed = bucket_sequences_by_length(std::move(running), std::move(waiting), true);
    running_ = std::move(bucketed.running);
    waiting_ = std::move(bucketed.waiting);
    if (terminate_all_ && terminate_all_->load()) {
        for (auto& s : running_) s->set_state(SequenceState::done(StopReason::canceled()));
        terminate_all_->exchange(false);
    }
    store_counters(counters, running_.size(), waiting_.size());
    for (auto& s : running_) out.completion.push_back(s.get());
    return out;
}

}  // namespace velto_nimbrel_core
