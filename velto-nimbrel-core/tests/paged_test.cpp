#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/engine/logger.hpp"
#include "velto-nimbrel-core/paged_attention/block_pool.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/paged_attention/scheduler.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace velto_nimbrel_core::paged_attention;
using Ids = std::vector<std::size_t>;

TEST(BlockPool, WorkedExamples) {
    BlockPool pool(4, true, 16);
    EXPECT_EQ(pool.null_block(), 0u);
    EXPECT_EQ(pool.free_queue(), (Ids{1, 2, 3}));
    EXPECT_EQ(pool.allocate(0), Ids{});
    EXPECT_EQ(pool.allocate(3), (Ids{1, 2, 3}));
    EXPECT_FALSE(pool.allocate(1));
    const Ids back = {3, 2, 1};
    pool.release(back);
    EXPECT_EQ(pool.allocate(1), (Ids{3}));
}

TEST(BlockPool, SharedBlocksAndCachedHashes) {
    BlockPool pool(8, true, 16);
    auto got = *pool.allocate(5);  // 1..5
    const Ids five = {5};
    pool.pin(five);
    EXPECT_EQ(pool.block(5).ref_cnt, 2);
    const BlockHash hashes[] = {11, 22, 33, 44, 55};
    const Ids table = got;
    pool.register_full_blocks(table, hashes, 4, 5, 0);  // block 5 under hash 55
    pool.release(five);
    EXPECT_EQ(pool.num_free(), 2u);  // still held once
    pool.release(five);
    EXPECT_EQ(pool.num_free(), 3u);
    const std::int32_t groups[] = {0};
    EXPECT_EQ(pool.lookup_cached(55, groups), (Ids{5}));
    // Handed out again, the block loses its hash (6 and 7 first, then 5).
    pool.allocate(3);
    EXPECT_FALSE(pool.lookup_cached(55, groups));

    BlockPool p2(8, true, 16);
    auto t = *p2.allocate(2);  // 1, 2
    const BlockHash same[] = {9, 9};
    const Ids first = {t[0]}, second = {t[1]};
    p2.register_full_blocks(first, same, 0, 1, 0);
    p2.register_full_blocks(second, same, 0, 1, 0);
    p2.release(first);
    p2.release(second);
    p2.allocate(5);  // 3..7, free blocks first
    EXPECT_TRUE(p2.lookup_cached(9, groups));
    p2.allocate(1);  // evicts block 1: the Many entry becomes a Single with 2
    EXPECT_EQ(p2.lookup_cached(9, groups), (Ids{2}));
}

TEST(KvCacheManager, WorkedExamples) {
    {
        KvCacheManager m(64, 16);
        EXPECT_EQ(m.allocate_slots(1, 1, {})->size(), 1u);
        EXPECT_EQ(m.allocate_slots(2, 16, {})->size(), 1u);
        EXPECT_EQ(m.allocate_slots(3, 17, {})->size(), 2u);
        EXPECT_EQ(m.allocate_slots(3, 20, {})->size(), 0u);
    }
    {
        // 40 tokens with 2 computed blocks, one of them free: 1 new and 1 pinned.
        for (std::size_t pool_blocks : {2u, 3u}) {
            KvCacheManager m(pool_blocks + 1, 16);  // + the null block
            auto held = *m.allocate_slots(100, 16, {});  // one block in use
            const Ids blocks = {held[0]};
            m.free_sequence(100);  // now free, still in the queue
            auto other = *m.allocate_slots(101, 16, {});
            const Ids computed = {other[0], blocks[0]};
            auto r = m.allocate_slots(7, 40, computed);
            if (pool_blocks == 2) {
                EXPECT_FALSE(r);  // only one free block: not enough for 1 new + 1 pinned
            } else {
                ASSERT_TRUE(r);
                const auto& entry = m.block_tables().at(7);
                EXPECT_EQ(entry.blocks.size(), 3u);
                EXPECT_EQ(entry.blocks[0], computed[0]);
                EXPECT_EQ(entry.blocks[1], computed[1]);
                EXPECT_EQ(entry.num_cached_blocks, 2u);
            }
        }
    }
    {
        KvCacheManager m(16, 16);
        m.allocate_slots(1, 64, {});
        const Ids before = m.block_tables().at(1).blocks;
        m.truncate(1, 17);
        EXPECT_EQ(m.block_tables().at(1).blocks.size(), 2u);
        // Released 4th then 3rd: they reach the free queue in that order.
        const Ids queue = m.block_pool().free_queue();
        EXPECT_EQ(queue[queue.size() - 2], before[3]);
        EXPECT_EQ(queue.back(), before[2]);
        const Ids kept = m.block_tables().at(1).blocks;
        m.free_sequence(1);
        const Ids after = m.block_pool().free_queue();
        EXPECT_EQ(after[after.size() - 2], kept[1]);
        EXPECT_EQ(after.back(), kept[0]);
    }
}

TEST(KvCacheManager, PrefixHitsAndRegistration) {
    KvCacheManager m(16, 16);
    const std::vector<BlockHash> hashes = {1, 2, 3};
    m.allocate_slots(1, 48, {});
    m.register_full_blocks(1, hashes, 47);  // 2 full blocks
    EXPECT_EQ(m.block_tables().at(1).num_cached_blocks, 2u);
    m.register_full_blocks(1, hashes, 48);
    EXPECT_EQ(m.block_tables().at(1).num_cached_blocks, 3u);
    m.free_sequence(1);
    // The block of the last token is never reused.
    EXPECT_EQ(m.find_prefix_hits(hashes, 32).second, 16u);
    EXPECT_EQ(m.find_prefix_hits(hashes, 33).second, 32u);
    const std::vector<BlockHash> gap = {1, 99, 3};
    EXPECT_EQ(m.find_prefix_hits(gap, 48).first.size(), 1u);  // stops at the first miss
}

struct PagedBench {
    engine::ThroughputLogger logger{std::chrono::hours(1), std::nullopt};
    std::shared_ptr<SequenceGroup> group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    SharedKvCacheManager manager;
    std::unique_ptr<PagedAttentionScheduler> sched;
    TerminateFlag flag = std::make_shared<std::atomic<bool>>(false);

    PagedBench(std::size_t blocks, std::size_t block_size, std::size_t max_seqs = 8) {
        manager = std::make_shared<runtime::Mutex<KvCacheManager>>(KvCacheManager(blocks, block_size));
        sched = std::make_unique<PagedAttentionScheduler>(max_seqs, block_size, manager, flag);
    }
    void add(std::size_t id, std::vector<std::uint32_t> tokens, bool image = false) {
        SequenceParams p{.tokens = std::move(tokens), .id = id, .timestamp_ms = id, .group = group};
        if (image) p.input_images = std::vector<DynamicImage>{DynamicImage{1, 1, ColorType::L8, {1}}};
        sched->enqueue_sequence(std::make_unique<Sequence>(std::move(p)));
    }
    PagedScheduleOutput schedule() { return std::get<PagedScheduleOutput>(sched->schedule(logger)); }
    static Ids ids(const PagedScheduleOutput& out) {
        Ids r;
        for (const auto& h : out.scheduled) r.push_back(h->seq->id());
        return r;
    }
};

std::vector<std::uint32_t> toks(std::size_t n, std::uint32_t base = 1) {
    std::vector<std::uint32_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = base + static_cast<std::uint32_t>(i);
    return t;
}

TEST(PagedScheduler, PromptThenCompletionSteps) {
    PagedBench b(64, 16);
    b.add(0, toks(20));
    b.add(1, toks(20, 100));
    auto out = b.schedule();
    EXPECT_EQ(PagedBench::ids(out), (Ids{0, 1}));
    EXPECT_EQ(out.prefix_cache_lens, (Ids{0, 0}));
    EXPECT_TRUE(out.scheduled[0]->seq->is_prompt());
    out = b.schedule();
    EXPECT_EQ(out.scheduled.size(), 2u);
    EXPECT_TRUE(out.prefix_cache_lens.empty());
    EXPECT_TRUE(out.scheduled[0]->seq->is_completion());
    EXPECT_EQ(out.scheduled[0]->seq->id(), 1u);  // newest first
}

TEST(PagedScheduler, FullRunningListMeansCompletion) {
    PagedBench b(64, 16, 1);
    b.add(0, toks(4));
    b.schedule();
    b.add(1, toks(4, 50));
    auto out = b.schedule();
    EXPECT_EQ(PagedBench::ids(out), (Ids{0}));
    EXPECT_TRUE(out.prefix_cache_lens.empty());
    EXPECT_EQ(b.sched->waiting_count(), 1u);
}

TEST(PagedScheduler, HeadOfLineBlockingPreemptionAndRejection) {
    // 5 usable blocks of 4 tokens.
    PagedBench b(6, 4);
    b.add(0, toks(12));  // 3 blocks
    b.schedule();
    b.add(1, toks(12, 40));  // does not fit
    b.add(2, toks(4, 80));   // would fit, but waits behind 1
    for (int i = 1; i < 65; ++i) {
        auto out = b.schedule();
        ASSERT_EQ(PagedBench::ids(out), (Ids{0})) << i;  // completion steps of 0
        // Completion steps grow sequence 0 by one slot each time; keep it small.
        b.manager->lock()->truncate(0, 12);
    }
    EXPECT_EQ(b.sched->waiting_count(), 2u);
    // The 65th attempt preempts the back of running and retries once.
    auto out = b.schedule();
    ASSERT_FALSE(out.prefix_cache_lens.empty());
    EXPECT_EQ(PagedBench::ids(out).front(), 1u);
    EXPECT_EQ(b.sched->waiting().front()->seq->id(), 0u);

    PagedBench r(3, 4);  // 2 usable blocks
    r.add(7, toks(40));
    pv_testing::LogCapture logs;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(r.schedule().scheduled.empty());
    r.schedule();
    EXPECT_EQ(r.sched->waiting_count(), 0u);
    EXPECT_TRUE(logs.contains("Sequence 7 with length of 40 tokens is too long and exceeds KV cache size."));
    EXPECT_EQ(r.sched->block_hashes(7), nullptr);
}

TEST(PagedScheduler, ReusedPrefixBlocks) {
    PagedBench b(64, 16);
    b.add(0, toks(40));
    b.schedule();
    b.sched->running().front()->seq->set_state(SequenceState::done(StopReason::eos()));
    b.sched->release_finished();  // registers its two full blocks
    b.add(1, toks(40));
    auto out = b.schedule();
    EXPECT_EQ(out.prefix_cache_lens, (Ids{32}));
    EXPECT_EQ(b.logger.prefix_cache_hits->load(), 1u);
    EXPECT_EQ(out.scheduled[0]->seq->prefix_cache_len(), 32u);
}

TEST(PagedScheduler, KindsAndBucketsDoNotMix) {
    PagedBench b(64, 16);
    b.add(0, toks(8));
    b.add(1, toks(8, 50), true);
    b.add(2, toks(12, 90));
    auto out = b.schedule();
    EXPECT_EQ(PagedBench::ids(out), (Ids{0}));  // 2 has more tokens: preempted back
    EXPECT_EQ(b.sched->waiting().front()->seq->id(), 2u);
    EXPECT_EQ(b.sched->waiting().back()->seq->id(), 1u);  // the image sequence was deferred
    EXPECT_EQ(b.manager->lock()->block_tables().count(1), 0u);
}

TEST(PagedScheduler, TerminateAllAtTheNextCompletionStep) {
    PagedBench b(64, 16);
    b.add(0, toks(8));
    b.flag->store(true);
    b.schedule();  // a prompt step: the flag stays
    EXPECT_TRUE(b.flag->load());
    auto out = b.schedule();
    EXPECT_EQ(out.scheduled[0]->seq->get_state(), SequenceState::done(StopReason::canceled()));
    EXPECT_FALSE(b.flag->load());
}

struct Summary final : ShapeSummary {
    std::size_t layers = 32, per_token = 1024, heads = 8, head_dim = 64;
    std::size_t max_seq_len() const override { return 4096; }
    std::size_t layer_count() const override { return layers; }
    std::size_t hidden_size() const override { return 512; }
    std::size_t num_kv_heads() const override { return heads; }
    std::size_t num_attn_heads() const override { return heads; }
    std::size_t k_head_dim() const override { return head_dim; }
    std::size_t v_head_dim() const override { return head_dim; }
    std::size_t cache_elements_per_token() const override { return per_token; }
};

TEST(CacheSizing, WorkedExamplesAndErrors) {
    Summary s;
    const std::vector<std::optional<tensor::Device>> one(1);
    pv_testing::LogCapture logs;
    auto c = calculate_paged_cache_config(KvMemoryBudget::context(4096), 32, tensor::DType::F16, PagedCacheType::Auto,
                                          s, tensor::Device::cpu(), one, false, std::nullopt, std::nullopt);
    EXPECT_EQ(c.num_gpu_blocks, 128u);
    EXPECT_TRUE(logs.contains("Allocating 256 MB for PagedAttention KV cache per GPU"));
    EXPECT_TRUE(logs.contains("Using PagedAttention with block size 32 and 128 GPU blocks: available context length is 4096 tokens"));
    EXPECT_EQ(calculate_paged_cache_config(KvMemoryBudget::context(4096), std::nullopt, tensor::DType::F16,
                                           PagedCacheType::Auto, s, tensor::Device::cpu(), one, true, std::nullopt,
                                           std::nullopt)
                  .block_size,
              32u);
    try {
        calculate_paged_cache_config(KvMemoryBudget::context(4096), 64, tensor::DType::F16, PagedCacheType::Auto, s,
                                     tensor::Device::cpu(), one, true, std::nullopt, std::nullopt);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Block size must be in [8, 16, 32], got 64");
    }
    MemoryQuery memory{[](const tensor::Device&) { return 32768ULL << 20; },
                       [](const tensor::Device&) { return 10240ULL << 20; }};
    Summary small;
    small.layers = 1;
    small.per_token = 1;
    const auto u = calculate_paged_cache_config(KvMemoryBudget::fraction(0.9f), 32, tensor::DType::U8,
                                                PagedCacheType::Auto, small, tensor::Device::cpu(), one, true,
                                                std::nullopt, std::nullopt, memory);
    EXPECT_EQ(u.num_gpu_blocks, (6963ULL << 20) / 32);  // 0.9 x 32768 - 22528 = 6963.2 MB
    try {
        calculate_paged_cache_config(KvMemoryBudget::fraction(0.5f), 32, tensor::DType::U8, PagedCacheType::Auto, small,
                                     tensor::Device::cpu(), one, true, std::nullopt, std::nullopt, memory);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Num GPU blocks is 0.", 0), 0u);
    }
    // Several devices: the smallest budget wins.
    const std::vector<std::optional<tensor::Device>> two = {std::nullopt, tensor::Device::cpu()};
    MemoryQuery uneven{[](const tensor::Device&) { return 32768ULL << 20; },
                       [n = std::make_shared<int>(0)](const tensor::Device&) {
                           return (++*n == 1 ? 30000ULL : 20000ULL) << 20;
                       }};
    const auto m = calculate_paged_cache_config(KvMemoryBudget::fraction(0.9f), 32, tensor::DType::U8,
                                                PagedCacheType::Auto, small, tensor::Device::cpu(), two, true,
                                                std::nullopt, std::nullopt, uneven);
    EXPECT_EQ(m.num_gpu_blocks, (16723ULL << 20) / 32);  // 0.9 x 32768 - 12768
}

TEST(CacheEngine, KeyCacheLayoutAndRefusals) {
    Summary s;
    s.layers = 3;
    for (auto [dtype, x] : {std::pair{tensor::DType::F16, 8u}, std::pair{tensor::DType::F32, 4u}}) {
        CacheEngine e(PagedCacheConfig{16, 2, PagedCacheType::Auto}, s, dtype, tensor::Device::cpu(),
                      {std::nullopt, std::nullopt});
        ASSERT_EQ(e.layer_caches().size(), 2u);  // the device list is shorter than the layers
        EXPECT_EQ(e.layer_caches()[0].first.dims(), (std::vector<std::size_t>{2, 8, 64 / x, 16, x}));
        EXPECT_EQ(e.layer_caches()[0].second.dims(), (std::vector<std::size_t>{2, 8, 64, 16}));
    }
    CacheEngine f8(PagedCacheConfig{16, 1, PagedCacheType::F8E4M3}, s, tensor::DType::F16, tensor::Device::cpu(),
                   {std::nullopt});
    EXPECT_EQ(f8.layer_caches()[0].first.dims().back(), 16u);
    try {
        paged_attention_unavailable();
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Paged attention requires the CUDA or Metal feature flags.");
    }
}

}  // namespace
