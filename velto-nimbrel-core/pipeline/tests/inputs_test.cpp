#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace velto_nimbrel_core;
using namespace velto_nimbrel_core::pipeline;
using Span = std::pair<std::size_t, std::size_t>;
using Sizes = std::vector<std::size_t>;
using Blocks = std::map<std::size_t, std::vector<std::size_t>>;  // sequence id -> block ids

const DeviceLocation kCpu = location_of(tensor::Device::cpu());
const device_map::DummyDeviceMapper kMapper;

// Sequences with the given token lists (ids 0, 1, ...), each in a group of its own.
struct Batch {
    std::vector<fakes::SequenceFixture> fixtures;
    std::vector<Sequence*> seqs;
    explicit Batch(const std::vector<std::vector<std::uint32_t>>& lists) {
        for (const auto& l : lists) {
            fixtures.push_back(fakes::make_sequences({.prompt = l}));
            seqs.push_back(fixtures.back().seqs[0].get());
        }
    }
    std::vector<std::span<const std::uint32_t>> tokens() const {
        std::vector<std::span<const std::uint32_t>> out;
        for (const Sequence* s : seqs) out.push_back(step_tokens(*s));
        return out;
    }
};

std::vector<std::uint32_t> iota_tokens(std::size_t n, std::uint32_t first = 1) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

PagedStepMetadata paged_with(const Blocks& tables, std::size_t block_size, std::optional<std::size_t> window = {}) {
    paged_attention::KvCacheManager manager(64, block_size);
    // Allocating from an empty pool gives fresh ids; the tables are then set as written.
    auto shared = std::make_shared<runtime::Mutex<paged_attention::KvCacheManager>>(std::move(manager));
    auto guard = shared->lock();
    for (const auto& [id, blocks] : tables) {
        guard->allocate_slots(id, 1, {});
        const_cast<paged_attention::SequenceBlocks&>(guard->block_tables().at(id)).blocks = blocks;
    }
    return PagedStepMetadata{window, shared, block_size};
}

template <typename T>
std::vector<T> values(const DeviceTensorMap& map) {
    return map.at(kCpu).to_vec<T>();
}
template <typename T>
std::vector<T> values(const std::optional<DeviceTensorMap>& map) {
    return values<T>(*map);
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(PromptInputs, Batches) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> lists;
        std::size_t chunk_offset;
        LastNContextLen last_n;
        bool raw;
        std::vector<std::size_t> dims;
        Sizes offsets, positions;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        {"one sequence", {{1, 2, 3, 4}}, 0, {}, false, {1, 4}, {0}, {4}, {{3, 1}}},
        {"a later chunk", {{1, 2, 3, 4}}, 8, {}, false, {1, 4}, {8}, {12}, {{3, 1}}},
        {"two sequences of one length", {{1, 2, 3}, {4, 5, 6}}, 0, {}, false, {2, 3}, {0, 0}, {3, 3}, {{2, 1}, {2, 1}}},
        {"raw logits span every position", {{1, 2, 3}}, 0, {}, true, {1, 3}, {0}, {3}, {{0, 3}}},
        {"last n positions with extra offset", {{1, 2, 3, 4, 5}}, 10, Span{2, 7}, false, {1, 5}, {17}, {15}, {{3, 2}}},
        {"k beyond the row", {{1, 2}}, 0, Span{5, 0}, false, {1, 2}, {0}, {2}, {{0, 5}}},
    };
    for (const Case& c : cases) {
        Batch b(c.lists);
        const TokenBatchInputs in = get_prompt_inputs_chunked<std::uint32_t>(
            c.chunk_offset, b.tokens(), {0, 1, 2}, tensor::Device::cpu(), c.last_n, c.raw, nullptr, nullptr, nullptr);
        EXPECT_EQ(in.input_ids.dims(), c.dims) << c.name;
        EXPECT_EQ(in.input_ids.dtype(), tensor::DType::U32) << c.name;
        std::vector<std::uint32_t> all;
        for (const auto& l : c.lists) all.insert(all.end(), l.begin(), l.end());
        EXPECT_EQ(in.input_ids.to_vec<std::uint32_t>(), all) << c.name;
        EXPECT_EQ(in.seqlen_offsets, c.offsets) << c.name;
        EXPECT_EQ(in.position_ids, c.positions) << c.name;
        EXPECT_EQ(in.context_lens, c.spans) << c.name;
        EXPECT_FALSE(in.paged_attn_meta) << c.name;
        EXPECT_TRUE(in.flash_meta.causal && in.flash_meta.cumulative_query_lens.empty()) << c.name;
    }
}

TEST(PromptInputs, RefusedBatches) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> lists;
        LastNContextLen last_n;
        bool raw;
        std::string message;
    };
    const Case cases[] = {
        {"raw logits with last n", {{1, 2}}, Span{1, 0}, true, "`return_raw_logits` is incompatible with `last_n_context_len`"},
        // A short row's last position would be padding.
        {"two lengths", {{1, 2, 3, 4, 5}, {1, 2, 3}}, {}, false,
         "Prompt batch must feed one length per sequence: sequence 1 feeds 3 tokens, the batch 5"},
    };
    for (const Case& c : cases) {
        Batch b(c.lists);
        try {
            get_prompt_inputs(b.tokens(), b.seqs, tensor::Device::cpu(), c.last_n, c.raw, nullptr, nullptr);
            ADD_FAILURE() << c.name;
        } catch (const base::Error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(PromptInputs, OneOffsetPerBatch) {
    Batch b({{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}});
    b.seqs[0]->prefill_from_cache(LayerCaches(1), {4, 5}, 3);
    b.seqs[1]->prefill_from_cache(LayerCaches(1), {4, 5}, 3);
    const IndexedInputs ok = get_prompt_inputs(b.tokens(), b.seqs, tensor::Device::cpu(), {}, false, nullptr, nullptr);
    EXPECT_EQ(ok.inputs.input_ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{4, 5, 4, 5}));
    EXPECT_EQ(ok.inputs.seqlen_offsets, (Sizes{3, 3}));
    EXPECT_EQ(ok.inputs.position_ids, (Sizes{5, 5}));
    // Without paged attention the prefix-cached counts are not passed on.
    EXPECT_EQ(ok.inputs.context_lens, (std::vector<Span>{{1, 1}, {1, 1}}));

    Batch mixed({{1, 2, 3, 4, 5}, {1, 2, 3, 4}});
    mixed.seqs[0]->prefill_from_cache(LayerCaches(1), {4, 5}, 3);
    mixed.seqs[1]->prefill_from_cache(LayerCaches(1), {3, 4}, 2);
    EXPECT_THROW(get_prompt_inputs(mixed.tokens(), mixed.seqs, tensor::Device::cpu(), {}, false, nullptr, nullptr),
                 base::Error);
}

TEST(PromptInputs, SignedTokensKeepNegativeIds) {
    const std::vector<std::int64_t> toks = {-1, 5, -7};
    const TokenBatchInputs in = get_prompt_inputs_chunked<std::int64_t>(
        0, {std::span<const std::int64_t>(toks)}, {0}, tensor::Device::cpu(), {}, false, nullptr, nullptr, nullptr);
    EXPECT_EQ(in.input_ids.dtype(), tensor::DType::I64);
    EXPECT_EQ(in.input_ids.to_vec<std::int64_t>(), toks);
}

TEST(PromptInputs, PagedSlotsBlockTablesAndPrefixes) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> lists;
        Blocks tables;
        std::size_t chunk_offset;
        Sizes cached;
        std::vector<std::int64_t> slots;
        std::vector<std::uint32_t> block_tables;
        std::vector<std::size_t> block_dims;
        std::vector<std::uint32_t> context;
        std::optional<Sizes> cached_prefix_lens, new_counts;
        std::vector<std::uint32_t> cu_query, cu_key;
    };
    std::vector<std::int64_t> twenty = range(112, 127);
    for (std::int64_t s : range(48, 51)) twenty.push_back(s);
    std::vector<std::uint32_t> positions20(20);
    std::iota(positions20.begin(), positions20.end(), 0u);
    const Case cases[] = {
        {"twenty tokens over two blocks", {iota_tokens(20)}, {{0, {7, 3}}}, 0, {0}, twenty, {7, 3}, {1, 2},
         positions20, {}, {}, {}, {}},
        {"a cached prefix of sixteen", {iota_tokens(20)}, {{0, {7, 3}}}, 0, {16}, range(48, 51), {7, 3}, {1, 2},
         {16, 17, 18, 19}, Sizes{16}, Sizes{4}, {0, 4}, {0, 20}},
        {"a later chunk", {iota_tokens(2)}, {{0, {7, 3}}}, 16, {0}, {48, 49}, {7, 3}, {1, 2}, {16, 17}, {}, {}, {}, {}},
        {"a sequence without blocks", {iota_tokens(2), iota_tokens(2)}, {{1, {5}}}, 0, {0, 0}, {-1, -1, 80, 81},
         {5}, {1, 1}, {0, 1}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        Batch b(c.lists);
        PagedStepMetadata paged = paged_with(c.tables, 16);
        Sizes ids;
        for (const Sequence* s : b.seqs) ids.push_back(s->id());
        // The fixtures number every sequence 0; give the second its own id.
        if (ids.size() > 1) ids[1] = 1;
        const TokenBatchInputs in = get_prompt_inputs_chunked<std::uint32_t>(
            c.chunk_offset, b.tokens(), ids, tensor::Device::cpu(), {}, false, &paged, &kMapper, &c.cached);
        ASSERT_TRUE(in.paged_attn_meta) << c.name;
        const PagedAttentionInputMetadata& m = *in.paged_attn_meta;
        EXPECT_EQ(values<std::int64_t>(m.slot_mappings), c.slots) << c.name;
        EXPECT_EQ(values<std::uint32_t>(m.block_tables), c.block_tables) << c.name;
        EXPECT_EQ(m.block_tables->at(kCpu).dims(), c.block_dims) << c.name;
        EXPECT_EQ(values<std::uint32_t>(m.context_lens), c.context) << c.name;
        EXPECT_EQ(m.cached_prefix_lens, c.cached_prefix_lens) << c.name;
        EXPECT_EQ(m.new_token_counts, c.new_counts) << c.name;
        EXPECT_EQ(m.cu_query_lens.has_value(), !c.cu_query.empty()) << c.name;
        if (m.cu_query_lens) {
            EXPECT_EQ(values<std::uint32_t>(m.cu_query_lens), c.cu_query) << c.name;
            EXPECT_EQ(values<std::uint32_t>(m.cu_key_lens), c.cu_key) << c.name;
        }
        EXPECT_EQ(m.is_first_prompt_chunk, c.chunk_offset == 0) << c.name;
        EXPECT_FALSE(m.full_block_tables || m.cu_block_counts || m.max_full_context_len) << c.name;
        EXPECT_EQ(in.seqlen_offsets[0], c.chunk_offset + c.cached[0]) << c.name;
        EXPECT_EQ(in.position_ids[0], c.chunk_offset + c.lists[0].size()) << c.name;
        EXPECT_EQ(in.input_ids.dim(1), c.lists[0].size() - c.cached[0]) << c.name;
    }
}

// Layers on the processor and on `second`.
struct TwoDeviceMapper {
    explicit TwoDeviceMapper(tensor::Device second) : mapper({tensor::Device::cpu(), second}, tensor::Device::cpu()) {}
    device_map::LayerDeviceMapper mapper;
};

TEST(PromptInputs, PagedTensorsAreCopiedPerDevice) {
    Batch b({iota_tokens(3)});
    PagedStepMetadata paged = paged_with({{0, {2}}}, 4);
    const Sizes cached{0};
    // A repeated location keeps one entry.
    const TwoDeviceMapper same(tensor::Device::cpu());
    const TokenBatchInputs in = get_prompt_inputs_chunked<std::uint32_t>(0, b.tokens(), {0}, tensor::Device::cpu(), {},
                                                                         false, &paged, &same.mapper, &cached);
    EXPECT_EQ(in.paged_attn_meta->slot_mappings.size(), 1u);
    // A device this build cannot hold is the copy's error, not a stop.
    const TwoDeviceMapper cuda(tensor::Device::cuda(0));
    try {
        get_prompt_inputs_chunked<std::uint32_t>(0, b.tokens(), {0}, tensor::Device::cpu(), {}, false, &paged, &cuda.mapper,
                                                 &cached);
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "CUDA support not compiled");
    }
}

TEST(CompletionInputs, FeedTheNewestToken) {
    Batch b({{5, 9, 2}, {4, 4, 1}, {3, 3, 3}});
    auto tokens = b.tokens();
    tokens.pop_back();  // two lists for three sequences: two rows
    const TokenBatchInputs in = make_completion_inputs<std::uint32_t>(tokens, b.seqs, tensor::Device::cpu(), nullptr, nullptr);
    EXPECT_EQ(in.input_ids.dims(), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(in.input_ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(in.seqlen_offsets, (Sizes{2, 2}));
    EXPECT_EQ(in.context_lens, (std::vector<Span>{{0, 1}, {0, 1}}));
    EXPECT_EQ(in.position_ids, (Sizes{3, 3}));
    EXPECT_FALSE(in.paged_attn_meta);
    EXPECT_TRUE(in.flash_meta.causal);
}

TEST(CompletionInputs, PagedTables) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lens;  // token count per sequence
        Blocks tables;
        std::size_t block_size;
        std::optional<std::size_t> window;
        std::vector<std::int64_t> slots;
        std::vector<std::uint32_t> block_tables;
        std::vector<std::size_t> block_dims;
        std::vector<std::uint32_t> context;
        std::vector<std::int32_t> cu, flat, last;
        std::vector<std::uint32_t> full_tables;
    };
    const Case cases[] = {
        {"seventeen tokens", {17}, {{0, {7, 3}}}, 16, {}, {48}, {7, 3}, {1, 2}, {17}, {0, 2}, {7, 3}, {1}, {7, 3}},
        {"no window", {10}, {{0, {10, 11, 12}}}, 4, {}, {49}, {10, 11, 12}, {1, 3}, {10}, {0, 3}, {10, 11, 12}, {2},
         {10, 11, 12}},
        {"a window cuts leading blocks", {10}, {{0, {10, 11, 12}}}, 4, 4, {49}, {11, 12}, {1, 2}, {6}, {0, 2},
         {11, 12}, {2}, {10, 11, 12}},
        {"a window wider than the sequence", {10}, {{0, {10, 11, 12}}}, 4, 64, {49}, {10, 11, 12}, {1, 3}, {10},
         {0, 3}, {10, 11, 12}, {2}, {10, 11, 12}},
        {"tables of three and one blocks", {10, 3}, {{0, {1, 2, 3}}, {1, {4}}}, 4, {}, {13, 18}, {1, 2, 3, 4, 0, 0},
         {2, 3}, {10, 3}, {0, 3, 4}, {1, 2, 3, 4}, {2, 3}, {1, 2, 3, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::uint32_t>> lists;
        for (std::size_t n : c.lens) lists.push_back(iota_tokens(n));
        Batch b(lists);
        // The fixtures number every sequence 0; the second gets 1.
        PagedStepMetadata paged = paged_with(c.tables, c.block_size, c.window);
        std::vector<std::unique_ptr<Sequence>> renumbered;
        if (b.seqs.size() > 1) {
            SequenceParams p;
            p.tokens = lists[1];
            p.id = 1;
            p.layers = 1;
            p.group = b.fixtures[1].group;
            p.response_sender = b.fixtures[1].sender;
            p.sampler = b.seqs[1]->sampler();
            renumbered.push_back(std::make_unique<Sequence>(std::move(p)));
            b.seqs[1] = renumbered.back().get();
        }
        const TokenBatchInputs in =
            make_completion_inputs<std::uint32_t>(b.tokens(), b.seqs, tensor::Device::cpu(), &paged, &kMapper);
        ASSERT_TRUE(in.paged_attn_meta) << c.name;
        const PagedAttentionInputMetadata& m = *in.paged_attn_meta;
        const std::size_t n = c.lens.size();
        EXPECT_EQ(values<std::int64_t>(m.slot_mappings), c.slots) << c.name;
        EXPECT_EQ(values<std::uint32_t>(m.block_tables), c.block_tables) << c.name;
        EXPECT_EQ(m.block_tables->at(kCpu).dims(), c.block_dims) << c.name;
        EXPECT_EQ(values<std::uint32_t>(m.context_lens), c.context) << c.name;
        EXPECT_EQ(m.max_context_len, *std::max_element(c.context.begin(), c.context.end())) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.cu_block_counts), c.cu) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.flat_block_ids), c.flat) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.last_block_lens), c.last) << c.name;
        EXPECT_EQ(values<std::uint32_t>(m.full_block_tables), c.full_tables) << c.name;
        std::vector<std::uint32_t> lens32(c.lens.begin(), c.lens.end());
        EXPECT_EQ(values<std::uint32_t>(m.full_context_lens), lens32) << c.name;
        EXPECT_EQ(m.max_full_context_len, *std::max_element(c.lens.begin(), c.lens.end())) << c.name;
        std::vector<std::int32_t> seq_idx(n), offsets(n + 1);
        std::iota(seq_idx.begin(), seq_idx.end(), 0);
        std::iota(offsets.begin(), offsets.end(), 0);
        EXPECT_EQ(values<std::int32_t>(m.decode_seq_indices), seq_idx) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.decode_chunk_indices), std::vector<std::int32_t>(n, 0)) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.decode_output_offsets), offsets) << c.name;
        EXPECT_EQ(values<std::int32_t>(m.decode_chunk_size), (std::vector<std::int32_t>{static_cast<std::int32_t>(c.block_size)}))
            << c.name;
        EXPECT_FALSE(m.is_first_prompt_chunk || m.cached_prefix_lens || m.cu_query_lens) << c.name;
    }
}

// The prompt and completion builders read block k as absolute positions
// k * block_size onwards, prefix-cached blocks included.
TEST(CompletionInputs, APrefixCachedSequenceIndexesTheTableByAbsolutePosition) {
    Batch b({iota_tokens(8)});
    b.seqs[0]->prefill_from_cache(LayerCaches(1), iota_tokens(3, 6), 5);
    b.seqs[0]->clear_prefill_toks();
    PagedStepMetadata paged = paged_with({{0, {7, 3}}}, 4);
    const TokenBatchInputs completion =
        make_completion_inputs<std::uint32_t>(b.tokens(), b.seqs, tensor::Device::cpu(), &paged, &kMapper);
    EXPECT_EQ(values<std::int64_t>(completion.paged_attn_meta->slot_mappings), (std::vector<std::int64_t>{15}));
    const std::vector<std::uint32_t> whole = iota_tokens(8);
    const Sizes cached{7};
    const TokenBatchInputs prompt = get_prompt_inputs_chunked<std::uint32_t>(
        0, {std::span<const std::uint32_t>(whole)}, {0}, tensor::Device::cpu(), {}, false, &paged, &kMapper, &cached);
    EXPECT_EQ(values<std::int64_t>(prompt.paged_attn_meta->slot_mappings), (std::vector<std::int64_t>{15}));
}

TEST(CompletionInputs, BrokenInvariantsStop) {
    Batch b({iota_tokens(9)});
    PagedStepMetadata small = paged_with({{0, {1, 2}}}, 4);
    EXPECT_THROW(make_completion_inputs<std::uint32_t>(b.tokens(), b.seqs, tensor::Device::cpu(), &small, &kMapper),
                 base::Panic);
    PagedStepMetadata none = paged_with({}, 4);
    EXPECT_THROW(make_completion_inputs<std::uint32_t>(b.tokens(), b.seqs, tensor::Device::cpu(), &none, &kMapper),
                 base::Panic);
}

// ---- the text inputs processor

StepInputs text_inputs(Batch& b, bool is_prompt, bool is_xlora, bool no_kv_cache = false) {
    return TextInputsProcessor().build_step_inputs(fakes::tokenizer(), b.seqs, is_prompt, is_xlora,
                                                   tensor::Device::cpu(), no_kv_cache, {}, false, nullptr,
                                                   std::nullopt, nullptr);
}

TEST(TextInputsProcessor, Assemblies) {
    {
        Batch b({{1, 2}, {3, 4}, {5, 6}});
        const StepInputs out = text_inputs(b, true, false);
        EXPECT_EQ(out.sequence_indices, (Sizes{0, 1, 2}));
        const auto& in = out.inputs.get<TextModelInputs>();
        EXPECT_EQ(in.input_ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_FALSE(in.full_input_ids || in.full_seqlen_offsets || in.full_flash_meta);
        EXPECT_EQ(TextInputsProcessor().kind(), 0);
    }
    {
        Batch b({{1, 2, 3}});
        const StepInputs out = text_inputs(b, true, true);
        const auto& in = out.inputs.get<TextModelInputs>();
        ASSERT_TRUE(in.full_input_ids && in.full_seqlen_offsets && in.full_flash_meta);
        EXPECT_TRUE(in.input_ids.shares_storage(*in.full_input_ids));
        EXPECT_EQ(in.seqlen_offsets, *in.full_seqlen_offsets);
        EXPECT_EQ(in.flash_meta.causal, in.full_flash_meta->causal);
    }
    {
        Batch b({{1, 2, 3}, {4, 5, 6}});
        const StepInputs out = text_inputs(b, false, true);
        const auto& in = out.inputs.get<TextModelInputs>();
        EXPECT_EQ(in.input_ids.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{3, 6}));
        EXPECT_EQ(in.full_input_ids->to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(in.seqlen_offsets, (Sizes{2, 2}));
        EXPECT_EQ(*in.full_seqlen_offsets, (Sizes{0, 0}));
        EXPECT_EQ(in.context_lens, (std::vector<Span>{{0, 1}, {0, 1}}));
        EXPECT_EQ(in.position_ids, (Sizes{3, 3}));
    }
    {
        // Without a KV cache a generation pass feeds the whole lists again.
        Batch b({{1, 2, 3}});
        const StepInputs gen_out = text_inputs(b, false, false, true), prompt_out = text_inputs(b, true, false);
        const auto& gen = gen_out.inputs.get<TextModelInputs>();
        const auto& prompt = prompt_out.inputs.get<TextModelInputs>();
        EXPECT_EQ(gen.input_ids.to_vec<std::uint32_t>(), prompt.input_ids.to_vec<std::uint32_t>());
        EXPECT_EQ(gen.seqlen_offsets, prompt.seqlen_offsets);
        EXPECT_EQ(gen.context_lens, prompt.context_lens);
        EXPECT_EQ(gen.position_ids, prompt.position_ids);
    }
}

TEST(InputHelpers, PaddedTensors) {
    EXPECT_EQ(make_padded_tensor_i64({{5}, {7, 8, 9}}, 3).to_vec<std::int64_t>(),
              (std::vector<std::int64_t>{5, -1, -1, 7, 8, 9}));
    EXPECT_EQ(make_padded_tensor_u32({{1, 2}, {3}}, 2).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2, 3, 0}));
    EXPECT_THROW(make_padded_tensor_u32({{1, 2, 3}}, 2), base::Panic);
    EXPECT_THROW(make_padded_tensor_u32({}, 2), base::Error);
    const FlashParams f = new_keyed_map_with_value(false);
    EXPECT_TRUE(f.cumulative_query_lens.empty() && f.cumulative_key_lens.empty() && !f.window_key_lens && !f.causal);
    const PagedAttentionInputMetadata dummy = make_dummy_device_tensors(tensor::Device::cpu());
    EXPECT_TRUE(dummy.is_first_prompt_chunk);
    EXPECT_FALSE(dummy.block_tables);
    EXPECT_EQ(dummy.slot_mappings.size(), 1u);
}

}  // namespace
