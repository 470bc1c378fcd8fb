#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/hybrid_cache.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace velto_nimbrel_core::kv_cache {
namespace {

using tensor::Tensor;

Tensor positions(std::size_t first, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return tensor::from_vector(v, {1, 1, n, 1});
}
std::vector<float> values(const Tensor& t) { return t.contiguous().to_vec<float>(); }

std::size_t count(const pv_testing::LogCapture& logs, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : logs.entries()) n += e.message == text ? 1 : 0;
    return n;
}

TEST(FullCache, UpdateJoinsAlongTheSequence) {
    std::optional<KvPair> entry;
    auto [k1, v1] = FullCache::update_kv(entry, positions(0, 5), positions(0, 5));
    EXPECT_EQ(k1.dim(2), 5u);
    auto [k2, v2] = FullCache::update_kv(entry, positions(5, 1), positions(5, 1));
    EXPECT_EQ(values(k2), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(entry->second.dim(2), 6u);
}

TEST(FullCache, SlidingUpdateCutsToTheWindow) {
    struct Case {
        std::size_t stored;
        std::optional<std::size_t> window;
        bool with_mask;
        std::vector<float> keys;
        std::size_t mask_cols;
    };
    const Case cases[] = {
        {4, 4, false, {0, 1, 2, 3, 100}, 0},
        {6, 4, false, {3, 4, 5, 100}, 0},
        {6, 4, true, {3, 4, 5, 100}, 4},
        {6, std::nullopt, true, {0, 1, 2, 3, 4, 5, 100}, 7},
    };
    for (const Case& c : cases) {
        std::optional<KvPair> entry = KvPair{positions(0, c.stored), positions(0, c.stored)};
        std::optional<Tensor> mask;
        if (c.with_mask) mask = tensor::full(0.5, {1, 7});
        auto [k, v, m] = FullCache::update_kv_sliding(entry, positions(100, 1), positions(100, 1), mask, c.window);
        EXPECT_EQ(values(k), c.keys);
        EXPECT_EQ(values(v), c.keys);
        ASSERT_EQ(m.has_value(), c.with_mask);
        if (m) {
            EXPECT_EQ(m->dim(1), c.mask_cols);
            if (c.window) {
                EXPECT_EQ(values(*m), (std::vector<float>{0.5, 0.5, 0.5, 1}));
            }
        }
    }
}

TEST(FullCache, XloraListsExistOnlyForXloraModels) {
    FullCache plain(24, false);
    EXPECT_EQ(FullCache::lock(plain.cache)->size(), 24u);
    EXPECT_EQ(FullCache::lock(plain.draft_cache)->size(), 24u);
    EXPECT_THROW(plain.xlora_lock(), base::Panic);
    EXPECT_THROW(plain.scalings_lock(), base::Panic);
    FullCache xlora(2, true);
    EXPECT_EQ(xlora.xlora_lock()->size(), 2u);
    EXPECT_FALSE(xlora.scalings_lock()->has_value());
}

HybridCacheConfig two_recurrent_layers() { return {{1, 0, 1}, {2, 3}, 2, 4, 64}; }

TEST(HybridCache, SlotsAreSharedByEveryRecurrentLayerAndPoolsDouble) {
    pv_testing::LogCapture logs;
    HybridCache cache(two_recurrent_layers(), tensor::DType::F32, tensor::Device::cpu());
    for (std::size_t want = 0; want < 4; ++want) EXPECT_EQ(cache.allocate_slot(), want);
    EXPECT_EQ(cache.allocate_slot(), 4u);
    EXPECT_EQ(count(logs, "Recurrent state pool grew to capacity 8"), 2u);
    cache.free_slot(2);
    EXPECT_EQ(cache.allocate_slot(), 2u);
    auto& pool = std::get<RecurrentStatePool>(cache.layers[2]);
    EXPECT_EQ(pool.conv_state.dims(), (std::vector<std::size_t>{8, 2, 4}));
    EXPECT_EQ(pool.recurrent_state.dims(), (std::vector<std::size_t>{8, 2, 3}));
    pool.reset();
    EXPECT_EQ(pool.free_slots, (std::vector<std::size_t>{7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(pool.capacity, 8u);

    HybridCache attention_only({{0, 0}, {1}, 1, 1, 64}, tensor::DType::F32, tensor::Device::cpu());
    EXPECT_FALSE(attention_only.allocate_slot());
    EXPECT_FALSE(attention_only.first_recurrent_device());
}

TEST(HybridCache, DisagreeingPoolsRollTheAllocationBack) {
    pv_testing::LogCapture logs;
    HybridCache cache(two_recurrent_layers(), tensor::DType::F32, tensor::Device::cpu());
    auto& second = std::get<RecurrentStatePool>(cache.layers[2]);
    second.free_slots = {3, 2, 1, 0, 6};
    auto& first = std::get<RecurrentStatePool>(cache.layers[0]);
    first.free_slots = {3, 2, 1, 0, 5};
    first.seqlen_offsets.resize(8);
    second.seqlen_offsets.resize(8);
    first.conv_state = second.conv_state = tensor::zeros({8, 2, 4});
    first.recurrent_state = second.recurrent_state = tensor::zeros({8, 2, 3});
    EXPECT_FALSE(cache.allocate_slot());
    EXPECT_EQ(count(logs, "Hybrid recurrent pool slot mismatch: expected 5, got 6. Rolling back allocation."), 1u);
    EXPECT_EQ(first.free_slots.back(), 5u);
    EXPECT_EQ(second.free_slots.back(), 6u);
}

TEST(HybridCache, SnapshotRestoreAndLengths) {
    HybridCache cache(two_recurrent_layers(), tensor::DType::F32, tensor::Device::cpu());
    for (int i = 0; i < 4; ++i) cache.allocate_slot();
    auto& pool = std::get<RecurrentStatePool>(cache.layers[0]);
    const Tensor ids = tensor::from_vector<std::uint32_t>({1}, {1});
    pool.write_conv_state_rows(ids, tensor::full(7.0, {1, 2, 4}));
    pool.write_recurrent_state_rows(ids, tensor::full(9.0, {1, 2, 3}));
    pool.seqlen_offsets[1] = 11;
    const RecurrentStateSnapshot snap = cache.snapshot_slot_state(1);
    cache.restore_slot_state(3, snap);
    EXPECT_EQ(values(pool.conv_state.narrow(0, 3, 1)), std::vector<float>(8, 7.0f));
    EXPECT_EQ(values(pool.recurrent_state.narrow(0, 3, 1)), std::vector<float>(6, 9.0f));
    EXPECT_EQ(pool.seqlen_offsets[3], 11u);
    // A shorter list restores only the first recurrent layers.
    auto states = cache.snapshot_slot_states(1);
    states.resize(1);
    auto& last = std::get<RecurrentStatePool>(cache.layers[2]);
    last.seqlen_offsets[0] = 4;
    cache.restore_slot_states(0, states);
    EXPECT_EQ(pool.seqlen_offsets[0], 11u);
    EXPECT_EQ(last.seqlen_offsets[0], 4u);

    auto& attention = std::get<KvCache>(cache.layers[1]);
    attention.append(positions(0, 20), positions(0, 20));
    cache.set_len(10);
    EXPECT_EQ(attention.current_seq_len(), 10u);
    EXPECT_EQ(pool.seqlen_offsets[3], 11u);
}

// The past length is the first attention layer's: later attention layers,
// recurrent layers and a shared first attention layer do not count.
TEST(HybridCache, PastKvLenIsTheFirstAttentionLayers) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> types;
        std::vector<std::pair<std::size_t, KvCache>> layers;  // attention layers replaced before the appends
        std::vector<std::pair<std::size_t, std::size_t>> appended;  // (layer, positions)
        std::size_t past;
    };
    const Case cases[] = {
        {"every layer recurrent", {1, 1}, {}, {}, 0},
        {"empty attention layer", {1, 0, 1}, {}, {}, 0},
        {"first attention layer after a recurrent one", {1, 0, 0}, {}, {{1, 7}, {2, 3}}, 7},
        {"a later attention layer does not count", {0, 0}, {}, {{1, 5}}, 0},
        {"rotating", {1, 0}, {{1, KvCache::rotating(4)}}, {{1, 3}}, 3},
        {"shared first attention layer", {0, 0}, {{0, KvCache::shared(1)}}, {{1, 6}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HybridCache cache({c.types, {2, 3}, 2, 4, 64}, tensor::DType::F32, tensor::Device::cpu());
        for (const auto& [i, layer] : c.layers) cache.layers[i] = layer;
        for (const auto& [i, n] : c.appended) std::get<KvCache>(cache.layers[i]).append(positions(0, n), positions(0, n));
        const velto_nimbrel_core::HybridCache& engine_view = cache;
        EXPECT_EQ(engine_view.past_kv_len(), c.past);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::kv_cache
