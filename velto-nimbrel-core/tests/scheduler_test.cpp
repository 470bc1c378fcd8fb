#include "velto-nimbrel-core/engine/logger.hpp"
#include "velto-nimbrel-core/scheduler/default_scheduler.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

struct Bench {
    std::shared_ptr<SequenceGroup> group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    engine::ThroughputLogger logger{std::chrono::hours(1), std::nullopt};
    TerminateFlag flag = std::make_shared<std::atomic<bool>>(false);

    std::unique_ptr<Sequence> seq(std::size_t id, std::size_t len, SequenceState state = SequenceState::waiting()) {
        auto s = std::make_unique<Sequence>(
            SequenceParams{.tokens = std::vector<std::uint32_t>(len, 1), .id = id, .group = group});
        s->set_state(state);
        return s;
    }
};

std::vector<std::size_t> ids(const std::vector<Sequence*>& seqs) {
    std::vector<std::size_t> out;
    for (const Sequence* s : seqs) out.push_back(s->id());
    return out;
}

TEST(DefaultScheduler, EmptySchedulesNothing) {
    Bench b;
    DefaultScheduler s(4, b.flag);
    b.logger.running->store(7);
    auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
    EXPECT_TRUE(out.completion.empty());
    EXPECT_TRUE(out.prompt.empty());
    EXPECT_EQ(b.logger.running->load(), 0u);
    EXPECT_EQ(b.logger.waiting->load(), 0u);
}

TEST(DefaultScheduler, FirstScheduleRunsTheShortestPrompts) {
    Bench b;
    DefaultScheduler s(4, b.flag);
    s.enqueue_sequence(b.seq(0, 5));
    s.enqueue_sequence(b.seq(1, 7));
    s.enqueue_sequence(b.seq(2, 5));
    auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
    EXPECT_EQ(ids(out.prompt), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(s.running_count(), 2u);
    ASSERT_EQ(s.waiting_count(), 1u);
    const Sequence& left = *s.waiting().front();
    EXPECT_EQ(left.id(), 1u);
    EXPECT_EQ(left.get_state().kind, SequenceState::Kind::RunningPrompt);
    EXPECT_EQ(left.urgency, 1u);
    EXPECT_EQ(b.logger.running->load(), 2u);
    EXPECT_EQ(b.logger.waiting->load(), 1u);
}

TEST(DefaultScheduler, AdmissionLimitOnlyWhileOthersRun) {
    {
        Bench b;
        DefaultScheduler s(2, b.flag);
        s.enqueue_sequence(b.seq(0, 5, SequenceState::running_completion()));
        for (std::size_t i = 1; i <= 3; ++i) s.enqueue_sequence(b.seq(i, 5));
        auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
        EXPECT_EQ(ids(out.completion), (std::vector<std::size_t>{0}));
        EXPECT_EQ(ids(out.prompt), (std::vector<std::size_t>{1}));
        std::vector<std::size_t> waiting;
        for (const auto& w : s.waiting()) waiting.push_back(w->id());
        EXPECT_EQ(waiting, (std::vector<std::size_t>{2, 3}));
    }
    {
        Bench b;
        DefaultScheduler s(2, b.flag);
        for (std::size_t i = 0; i < 10; ++i) s.enqueue_sequence(b.seq(i, 4));
        auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
        EXPECT_EQ(out.prompt.size(), 10u);
    }
}

TEST(DefaultScheduler, PrefillPromptSequences) {
    Bench b;
    DefaultScheduler s(8, b.flag);
    s.enqueue_sequence(b.seq(0, 3, SequenceState::running_prefill_prompt()));
    EXPECT_EQ(s.waiting_count(), 1u);  // not "running": it starts waiting
    auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
    ASSERT_EQ(out.prompt.size(), 1u);
    EXPECT_EQ(out.prompt[0]->get_state().kind, SequenceState::Kind::RunningPrompt);

    Bench b2;
    DefaultScheduler s2(8, b2.flag);
    s2.enqueue_sequence(b2.seq(0, 3, SequenceState::running_completion()));
    s2.enqueue_sequence(b2.seq(1, 4, SequenceState::running_prefill_prompt()));
    auto out2 = std::get<DefaultScheduleOutput>(s2.schedule(b2.logger));
    std::vector<Sequence*> all = out2.prompt;
    all.insert(all.end(), out2.completion.begin(), out2.completion.end());
    for (Sequence* seq : all)
        if (seq->id() == 1) {
            EXPECT_EQ(seq->get_state().kind, SequenceState::Kind::RunningPrefillPrompt);
        }
}

TEST(DefaultScheduler, TerminateAllCancelsRunningSequencesOnce) {
    Bench b;
    DefaultScheduler s(8, b.flag);
    s.enqueue_sequence(b.seq(0, 3, SequenceState::running_completion()));
    s.enqueue_sequence(b.seq(1, 3, SequenceState::running_completion()));
    b.flag->store(true);
    auto out = std::get<DefaultScheduleOutput>(s.schedule(b.logger));
    ASSERT_EQ(out.completion.size(), 2u);
    for (Sequence* seq : out.completion) EXPECT_EQ(seq->get_state(), SequenceState::done(StopReason::canceled()));
    EXPECT_FALSE(b.flag->load());

    Bench w;
    DefaultScheduler s2(8, w.flag);
    s2.enqueue_sequence(w.seq(0, 3, SequenceState::running_completion()));
    s2.enqueue_sequence(w.seq(1, 3));
    w.flag->store(true);
    s2.schedule(w.logger);
    EXPECT_TRUE(w.flag->load());  // survives while sequences wait
}

TEST(DefaultScheduler, ReleaseKeepsErrorsUntilTheNextSchedule) {
    Bench b;
    DefaultScheduler s(8, b.flag);
    auto a = b.seq(0, 3, SequenceState::running_completion());
    a->set_recurrent_state_idx(4);
    s.enqueue_sequence(std::move(a));
    auto c = b.seq(1, 3, SequenceState::running_completion());
    c->set_recurrent_state_idx(5);
    s.enqueue_sequence(std::move(c));
    s.enqueue_sequence(b.seq(2, 3, SequenceState::running_completion()));
    s.running()[0]->set_state(SequenceState::done(StopReason::eos()));
    s.running()[1]->set_state(SequenceState::error());
    s.running()[2]->set_state(SequenceState::done(StopReason::eos()));
    EXPECT_EQ(s.finished_recurrent_state_indices(), (std::vector<std::size_t>{4}));
    s.release_finished();
    EXPECT_EQ(s.running_count(), 1u);
    s.schedule(b.logger);
    EXPECT_EQ(s.running_count(), 0u);
    EXPECT_FALSE(s.block_size());
    EXPECT_FALSE(s.kv_cache_manager());
}

TEST(Bucketing, PriorityAndDeterministicOrder) {
    // Two completion sequences of length 4 against one prompt of 64: a
    // bucket's priority is the sum of log2(len) + urgency over its sequences.
    for (int run = 0; run < 3; ++run) {
        Bench b;
        SequenceQueue running;
        running.push_back(b.seq(0, 4, SequenceState::running_completion()));
        running.push_back(b.seq(1, 64, SequenceState::running_prompt()));
        running.push_back(b.seq(2, 4, SequenceState::running_completion()));
        auto out = bucket_sequences_by_length(std::move(running), {}, false);
        ASSERT_EQ(out.running.size(), 1u);  // 2 + 2 against 6
        EXPECT_EQ(out.running.front()->id(), 1u);
        ASSERT_EQ(out.waiting.size(), 2u);
        EXPECT_EQ(out.waiting[0]->urgency, 1u);
        // Passed over once, the short bucket reaches 6 too; equal priorities
        // go to the bucket visited last.
        SequenceQueue again;
        again.push_back(std::move(out.running.front()));
        for (auto& w : out.waiting) again.push_back(std::move(w));
        auto next = bucket_sequences_by_length(std::move(again), {}, false);
        ASSERT_EQ(next.running.size(), 2u);
        EXPECT_EQ(next.running[0]->id(), 0u);
        EXPECT_EQ(next.running[0]->urgency, 0u);
    }
    Bench b;
    SequenceQueue running;
    running.push_back(b.seq(0, 4));
    running.push_back(b.seq(1, 6));
    running.push_back(b.seq(2, 5));
    running.push_back(b.seq(3, 4));
    auto out = bucket_sequences_by_length(std::move(running), {}, true);
    ASSERT_EQ(out.running.size(), 2u);
    EXPECT_EQ(out.running[0]->id(), 0u);
    EXPECT_EQ(out.running[1]->id(), 3u);
    ASSERT_EQ(out.waiting.size(), 2u);
    EXPECT_EQ(out.waiting[0]->id(), 1u);  // buckets in the order they appeared
    EXPECT_EQ(out.waiting[1]->id(), 2u);
}

}  // namespace
