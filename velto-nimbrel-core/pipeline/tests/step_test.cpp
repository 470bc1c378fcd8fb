#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"

#include <gtest/gtest.h>

namespace pipeline_tests {
namespace {

using fakes::make_sequences;

std::vector<Sequence*> batch_of(fakes::SequenceFixture& f) {
    std::vector<Sequence*> out;
    for (auto& s : f.seqs) out.push_back(s.get());
    return out;
}

struct StepRun {
    RecordingPipeline pipeline;
    PrefixCacher cacher{16, false, false};
    fakes::SequenceFixture fixture;
    std::vector<Sequence*> seqs;

    explicit StepRun(std::size_t n = 1) : fixture(make_sequences({.n = n})), seqs(batch_of(fixture)) {}
    StepDuration run(StepCacheMode mode, bool raw = false, bool is_prompt = false) {
        return pipeline.step(seqs, is_prompt, raw, cacher, false, make_sampling_rng(1), std::move(mode));
    }
};

TEST(Step, CacheInstructionsRunAroundTheOneForwardPass) {
    struct Case {
        const char* name;
        CacheOp before, after;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"copy in, copy out", CacheOp::copy_in(), CacheOp::copy_out(),
         {"inputs", "copy_in", "forward", "copy_out", "sample"}},
        {"reset before", CacheOp::reset(true, false), CacheOp::no_op(),
         {"inputs", "reset(load=true,request=false,alternate=false)", "forward", "sample"}},
        {"reset after", CacheOp::no_op(), CacheOp::reset(false, true),
         {"inputs", "forward", "reset(load=false,request=true,alternate=false)", "sample"}},
        {"no-ops", CacheOp::no_op(), CacheOp::no_op(), {"inputs", "forward", "sample"}},
    };
    for (const Case& c : cases) {
        StepRun r;
        r.run(DefaultCacheOps{c.before, c.after});
        EXPECT_EQ(r.pipeline.calls, c.calls) << c.name;
        ASSERT_EQ(r.pipeline.seen.size(), 1u) << c.name;
        EXPECT_FALSE(r.pipeline.seen[0].paged) << c.name;
    }
}

TEST(Step, SamplingGetsEachSequencesRowOnTheProcessor) {
    StepRun r(2);
    r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()});
    ASSERT_EQ(r.pipeline.sampled_shapes.size(), 2u);
    EXPECT_EQ(r.pipeline.sampled_shapes[0], (std::vector<std::size_t>{1, fakes::kVocab}));
}

TEST(Step, AForwardErrorSkipsTheAfterOperationAndSendsNothing) {
    StepRun r;
    r.pipeline.forward = [](std::size_t, bool) -> ForwardResult { base::fail("model exploded"); };
    try {
        r.run(DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()});
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "model exploded");
    }
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs", "copy_in", "forward"}));
    EXPECT_TRUE(fakes::drain(r.fixture.receiver).empty());
}

TEST(Step, AnInputsErrorEndsTheStepBeforeAnyCacheOperation) {
    StepRun r;
    r.pipeline.inputs_error = [] { base::fail("bad inputs"); };
    EXPECT_THROW(r.run(DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()}), base::Error);
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs"}));
}

TEST(Step, MisplacedCacheOperationsAreBrokenInvariants) {
    struct Case {
        CacheOp before, after;
        const char* message;
    };
    const Case cases[] = {
        {CacheOp::copy_out(), CacheOp::no_op(), "internal error: entered unreachable code: Unreachable PRE cache op."},
        {CacheOp::no_op(), CacheOp::copy_in(), "internal error: entered unreachable code: Unreachable POST cache op."},
    };
    for (const Case& c : cases) {
        StepRun r;
        try {
            r.run(DefaultCacheOps{c.before, c.after});
            FAIL();
        } catch (const base::Panic& p) {
            EXPECT_STREQ(p.what(), c.message);
        }
    }
}

TEST(Step, RawLogitsOfOneSequenceAreSentWithoutSampling) {
    StepRun r;
    r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()}, /*raw=*/true);
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs", "forward(raw)"}));
    EXPECT_TRUE(r.pipeline.seen[0].return_raw_logits);
    auto rs = fakes::drain(r.fixture.receiver);
    ASSERT_EQ(rs.size(), 1u);
    const auto* raw = std::get_if<RawAnswer>(&rs[0]);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->logits.size(), 1u);
    EXPECT_EQ(raw->logits[0].dims(), (std::vector<std::size_t>{1, fakes::kVocab}));
    EXPECT_TRUE(raw->logits[0].device().is_cpu());
    EXPECT_EQ(raw->logits[0].to_vec<float>(), fakes::peaked_logits(1).to_vec<float>());
    EXPECT_TRUE(r.seqs[0]->is_finished());
}

TEST(Step, RawLogitsOfTwoSequencesAreRefused) {
    StepRun r(2);
    try {
        r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()}, /*raw=*/true);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Raw response only supports batch size of 1.");
    }
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs", "forward(raw)"}));
    EXPECT_TRUE(fakes::drain(r.fixture.receiver).empty());
}

TEST(Step, ImagesAndEmbeddingsGoToTheirSenders) {
    {
        StepRun r(2);
        r.pipeline.forward = [](std::size_t n, bool) -> ForwardResult {
            ImageResult images;
            for (std::size_t i = 0; i < n; ++i)
                images.images.push_back({1, 1, ColorType::Rgb8, {static_cast<std::uint8_t>(i), 0, 0}});
            return images;
        };
        for (auto* s : r.seqs) s->multimodal().image_gen_response_format = ImageResponseFormat::Base64;
        r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()});
        EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs", "forward"}));
        EXPECT_TRUE(r.seqs[0]->is_finished() && r.seqs[1]->is_finished());
        EXPECT_EQ(fakes::drain(r.fixture.receiver).size(), 1u);
    }
    {
        StepRun r;
        r.pipeline.forward = [](std::size_t, bool) -> ForwardResult {
            return EmbeddingsResult{tensor::from_vector<float>({1, 2, 3}, {1, 3})};
        };
        r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::no_op()}, /*raw=*/true);
        auto rs = fakes::drain(r.fixture.receiver);
        ASSERT_EQ(rs.size(), 1u);
        const auto* e = std::get_if<EmbeddingsAnswer>(&rs[0]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->embedding, (std::vector<float>{1, 2, 3}));
    }
}

TEST(Step, AResultWithTooFewRowsFailsBeforeTheAfterOperation) {
    StepRun r(2);
    r.pipeline.forward = [](std::size_t, bool) -> ForwardResult { return CausalGenerationResult{batch_logits(1)}; };
    EXPECT_THROW(r.run(DefaultCacheOps{CacheOp::no_op(), CacheOp::copy_out()}), base::Error);
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"inputs", "forward"}));
}

// ---- paged arm

PagedStepMetadata paged_metadata(std::optional<std::size_t> window = std::nullopt, std::size_t block_size = 16) {
    auto manager = std::make_shared<runtime::Mutex<paged_attention::KvCacheManager>>(
        paged_attention::KvCacheManager(8, block_size));
    return PagedStepMetadata{window, manager, block_size};
}

TEST(PagedStep, RunsNoCacheOperationsAndHandsTheMetadataOn) {
    for (bool is_prompt : {true, false}) {
        StepRun r;
        const PagedStepMetadata meta = paged_metadata(std::nullopt, 32);
        r.run(meta, false, is_prompt);
        EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"cache", "inputs", "forward", "sample"}));
        ASSERT_TRUE(r.pipeline.seen[0].paged);
        EXPECT_EQ(r.pipeline.seen[0].paged->block_size, 32u);
        EXPECT_FALSE(r.pipeline.seen[0].paged->sliding_window);
        EXPECT_EQ(r.pipeline.seen[0].paged->kv_cache_manager, meta.kv_cache_manager);
    }
}

TEST(PagedStep, HybridModelsGetTheBatchsRecurrentSlots) {
    StepRun r(3);
    r.pipeline.model_cache.kind_ = ModelCache::Kind::Hybrid;
    const std::size_t slots[] = {7, 2, 5};
    for (std::size_t i = 0; i < 3; ++i) r.seqs[i]->set_recurrent_state_idx(slots[i]);
    r.pipeline.model_cache.hybrid_cache.indices = tensor::from_vector<std::uint32_t>({9});
    r.run(paged_metadata());
    const auto& stored = r.pipeline.model_cache.hybrid_cache.indices;
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dtype(), tensor::DType::U32);
    EXPECT_EQ(stored->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{7, 2, 5}));
}

TEST(PagedStep, AHybridBatchWithASequenceWithoutASlotFails) {
    StepRun r(2);
    r.pipeline.model_cache.kind_ = ModelCache::Kind::Hybrid;
    r.seqs[0]->set_recurrent_state_idx(3);
    r.pipeline.model_cache.hybrid_cache.indices = tensor::from_vector<std::uint32_t>({4, 1});
    EXPECT_THROW(r.run(paged_metadata()), base::Error);
    EXPECT_EQ(r.pipeline.model_cache.hybrid_cache.indices->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{4, 1}));
    EXPECT_EQ(r.pipeline.calls, (std::vector<std::string>{"cache"}));
    EXPECT_TRUE(r.pipeline.model_cache.mutex.try_lock());
    r.pipeline.model_cache.mutex.unlock();
}

TEST(PagedStep, AHybridCacheWithoutRecurrentLayersIsLeftAlone) {
    StepRun r;
    r.pipeline.model_cache.kind_ = ModelCache::Kind::Hybrid;
    r.pipeline.model_cache.hybrid_cache.recurrent_device.reset();
    r.run(paged_metadata());
    EXPECT_FALSE(r.pipeline.model_cache.hybrid_cache.indices);
    EXPECT_TRUE(r.pipeline.model_cache.mutex.try_lock());
    r.pipeline.model_cache.mutex.unlock();
}

}  // namespace
}  // namespace pipeline_tests
