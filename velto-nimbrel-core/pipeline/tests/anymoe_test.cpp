#include "velto-nimbrel-core/pipeline/anymoe.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"

#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pipeline_tests {
namespace {

struct AnyMoeRun {
    RecordingPipeline* target;
    SharedPipeline shared;
    AnyMoePipeline anymoe;
    PrefixCacher cacher{16, false, false};
    fakes::SequenceFixture fixture;
    std::vector<Sequence*> seqs;

    explicit AnyMoeRun(std::size_t n = 1)
        : target(new RecordingPipeline),
          shared(make_shared_pipeline(std::unique_ptr<Pipeline>(target))),
          anymoe(shared),
          fixture(fakes::make_sequences({.n = n})) {
        for (auto& s : fixture.seqs) seqs.push_back(s.get());
    }
    void run(DefaultCacheOps ops, bool raw) {
        anymoe.step(seqs, false, raw, cacher, false, make_sampling_rng(1), ops);
    }
};

TEST(AnyMoeStep, EveryOperationReachesTheTarget) {
    AnyMoeRun r(2);
    const device_map::DummyDeviceMapper mapper;
    r.target->mapper = &mapper;
    r.target->config = std::make_shared<int>(5);
    r.target->meta->is_xlora = true;
    bool locked_while_sampling = false;
    r.target->on_sample = [&] {
        std::thread other([&] { locked_while_sampling = !r.shared->try_lock(); });
        other.join();
    };
    r.run(DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()}, false);
    EXPECT_EQ(r.target->calls, (std::vector<std::string>{"inputs", "copy_in", "forward", "copy_out", "sample"}));
    ASSERT_EQ(r.target->seen.size(), 1u);
    EXPECT_EQ(r.target->seen[0].mapper, nullptr);
    EXPECT_EQ(r.target->seen[0].extra_config, r.target->config);
    EXPECT_TRUE(r.target->seen[0].is_xlora);
    EXPECT_TRUE(locked_while_sampling);
    EXPECT_TRUE(r.shared->try_lock().has_value());
}

// Raw logits are answered as on every other pipeline, not sampled.
TEST(AnyMoeStep, RawLogitsAreAnswered) {
    AnyMoeRun r;
    r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()}, true);
    EXPECT_EQ(r.target->calls, (std::vector<std::string>{"inputs", "forward(raw)"}));
    auto rs = fakes::drain(r.fixture.receiver);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RawAnswer>(rs[0]));
}

TEST(AnyMoePipeline, AnswersForItsTarget) {
    AnyMoeRun r;
    r.target->category_ = ModelCategory::vision(nullptr);
    EXPECT_EQ(r.anymoe.category().kind, ModelCategory::Kind::Vision);
    EXPECT_EQ(r.anymoe.name(), "recording");
    EXPECT_EQ(r.anymoe.metadata(), r.target->meta);
    EXPECT_EQ(&r.anymoe.cache(), &r.target->model_cache);
    EXPECT_FALSE(r.anymoe.paged_cache_settings());
    EXPECT_FALSE(r.anymoe.encoder_cache_stats());
    EXPECT_FALSE(r.anymoe.amoe_supported());
    // Gate outputs are only asked of a supported target's own pipeline.
    try {
        r.anymoe.amoe_cached_gate_outputs();
        ADD_FAILURE() << "answered";
    } catch (const base::Panic& p) {
        EXPECT_STREQ(p.what(), "internal error: entered unreachable code");
    }
}

}  // namespace
}  // namespace pipeline_tests
