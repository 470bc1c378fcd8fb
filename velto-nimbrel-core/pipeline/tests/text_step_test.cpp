// The whole road of a text step: the default processor's text inputs, the
// shared step, a model that reads the inputs record, and sampling.

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"
#include "velto-nimbrel-core/prefix_cacher.hpp"

#include <gtest/gtest.h>

namespace pipeline_tests {
namespace {

// Predicts token (t + 1) mod vocabulary after token t, at every position.
class SuccessorPipeline final : public RecordingPipeline {
public:
    const device_map::DummyDeviceMapper single;
    std::optional<TextModelInputs> last_inputs;

    SuccessorPipeline() {
        mapper = &single;
        meta->tok_env = fakes::token_env();
        meta->eos_tok = {fakes::kEos};
        meta->max_seq_len = 4096;
        meta->num_hidden_layers = 1;
    }
    std::shared_ptr<Processor> request_processor() override { return new_default_processor(); }
    ForwardResult run_forward(const ErasedInputs& erased, bool return_raw_logits) override {
        const TextModelInputs& in = erased.get<TextModelInputs>();
        last_inputs = in;
        const auto [b, w] = in.input_ids.dims2();
        const std::vector<std::uint32_t> ids = in.input_ids.to_vec<std::uint32_t>();
        std::vector<float> logits(b * w * fakes::kVocab, -10.0f);
        for (std::size_t i = 0; i < b * w; ++i) logits[i * fakes::kVocab + (ids[i] + 1) % fakes::kVocab] = 10.0f;
        const tensor::Tensor all = tensor::from_vector(logits, {b, w, fakes::kVocab});
        if (return_raw_logits) return RawLogitsResult{all};
        return CausalGenerationResult{pipeline::select_context_logits(all, in.context_lens)};
    }
    void sample_causal_gen(std::vector<Sequence*>& seqs, std::vector<tensor::Tensor> logits, PrefixCacher& cacher,
                           bool eos_stop_disabled, SharedRng rng) override {
        pipeline::sample_sequences(*this, seqs, std::move(logits), cacher, eos_stop_disabled, rng);
    }
};

struct TwoSequences {
    fakes::SequenceFixture a = fakes::make_sequences({.prompt = {fakes::kHello, fakes::kWorld}});
    fakes::SequenceFixture b = fakes::make_sequences({.prompt = {fakes::kFoo, fakes::kBar}});
    std::vector<Sequence*> seqs{a.seqs[0].get(), b.seqs[0].get()};
};

TEST(TextStep, PromptThenCompletionStepsFeedAndSampleEachSequence) {
    SuccessorPipeline p;
    PrefixCacher cacher(16, true, false);
    TwoSequences s;
    p.step(s.seqs, true, false, cacher, false, make_sampling_rng(1), DefaultCacheOps{CacheOp::reset(true, false), CacheOp::copy_out()});
    EXPECT_EQ(s.seqs[0]->tokens().back(), fakes::kFoo);  // after " world"
    EXPECT_EQ(s.seqs[1]->tokens().back(), fakes::kSt);   // after " bar"
    EXPECT_EQ(p.last_inputs->input_ids.dims(), (std::vector<std::size_t>{2, 2}));

    p.step(s.seqs, false, false, cacher, false, make_sampling_rng(1), DefaultCacheOps{CacheOp::copy_in(), CacheOp::copy_out()});
    EXPECT_EQ(p.last_inputs->input_ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{fakes::kFoo, fakes::kSt}));
    EXPECT_EQ(p.last_inputs->seqlen_offsets, (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(s.seqs[0]->tokens(), (std::vector<std::uint32_t>{fakes::kHello, fakes::kWorld, fakes::kFoo, fakes::kBar}));
    EXPECT_EQ(s.seqs[1]->tokens().back(), fakes::kOp);
}

TEST(TextStep, PagedPromptSlotsFollowTheAllocatedBlocks) {
    SuccessorPipeline p;
    PrefixCacher cacher(16, true, true);
    TwoSequences s;
    s.b.seqs[0] = std::make_unique<Sequence>([&] {
        SequenceParams params;
        params.tokens = {fakes::kFoo, fakes::kBar};
        params.id = 1;
        params.layers = 1;
        params.group = s.b.group;
        params.response_sender = s.b.sender;
        params.sampler = s.a.seqs[0]->sampler();
        return params;
    }());
    s.seqs[1] = s.b.seqs[0].get();
    auto manager = std::make_shared<runtime::Mutex<paged_attention::KvCacheManager>>(paged_attention::KvCacheManager(8, 4));
    std::vector<std::size_t> first_blocks;
    {
        auto m = manager->lock();
        first_blocks = *m->allocate_slots(0, 2, {});
        m->allocate_slots(1, 2, {});
        first_blocks.push_back(m->block_tables().at(1).blocks.at(0));
    }
    p.step(s.seqs, true, false, cacher, false, make_sampling_rng(1), PagedStepMetadata{std::nullopt, manager, 4});
    ASSERT_TRUE(p.last_inputs->paged_attn_meta);
    const auto slots = p.last_inputs->paged_attn_meta->slot_mappings.begin()->second.to_vec<std::int64_t>();
    const auto a = static_cast<std::int64_t>(first_blocks[0] * 4), b = static_cast<std::int64_t>(first_blocks[1] * 4);
    EXPECT_EQ(slots, (std::vector<std::int64_t>{a, a + 1, b, b + 1}));
    EXPECT_EQ(s.seqs[0]->tokens().back(), fakes::kFoo);
}

}  // namespace
}  // namespace pipeline_tests
