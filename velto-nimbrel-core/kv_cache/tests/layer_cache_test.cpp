#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "velto-nimbrel-core/kv_cache/kv_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace velto_nimbrel_core::kv_cache {
namespace {

using tensor::Tensor;

// [1, 1, n, 1] holding positions first, first + 1, ...
Tensor positions(std::size_t first, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return tensor::from_vector(v, {1, 1, n, 1});
}

std::vector<float> values(const Tensor& t) { return t.contiguous().to_vec<float>(); }

std::vector<float> range(std::size_t first, std::size_t last) {
    std::vector<float> v;
    for (std::size_t p = first; p <= last; ++p) v.push_back(static_cast<float>(p));
    return v;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(SingleCache, GrowsBy512UpToTheMaximumAndEveryPositionIsUsable) {
    struct Case {
        std::size_t max_seq_len;
        std::vector<std::size_t> appends;  // positions per append, all accepted
        std::size_t capacity, current;
        std::string next_error;  // of one more position
    };
    const Case cases[] = {
        {4096, {700}, 1024, 700, ""},
        {4096, {512, 512}, 1024, 1024, ""},
        {4096, {4096}, 4096, 4096, "kv-cache: requested capacity (4608) above max seq len (4096)"},
        {4000, {3999}, 4000, 3999, ""},
        {4000, {4000}, 4000, 4000, "kv-cache: requested capacity (4096) above max seq len (4000)"},
        {300, {300}, 300, 300, "kv-cache: requested capacity (512) above max seq len (300)"},
        {300, {1}, 300, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_seq_len << ", first " << c.appends[0]);
        SingleCache cache(2, c.max_seq_len);
        std::size_t pos = 0;
        for (std::size_t n : c.appends) {
            cache.append(positions(pos, n));
            pos += n;
        }
        EXPECT_EQ(cache.capacity_seq_len, c.capacity);
        EXPECT_EQ(cache.data->dim(2), c.capacity);
        EXPECT_EQ(cache.current_seq_len, c.current);
        EXPECT_EQ(values(*cache.current_data()), range(0, pos - 1));
        const Tensor before = *cache.data;
        EXPECT_EQ(error_of([&] { cache.append(positions(pos, 1)); }), c.next_error);
        if (!c.next_error.empty()) {
            // A refused growth leaves the cache as it was.
            EXPECT_EQ(cache.capacity_seq_len, c.capacity);
            EXPECT_EQ(cache.current_seq_len, c.current);
            EXPECT_TRUE(cache.data->shares_storage(before));
        }
    }
}

TEST(SingleCache, AppendsInPlaceBetweenGrowthsAndKeepsCapacityOverReset) {
    SingleCache cache(2, 4096);
    cache.append(positions(0, 1));
    const Tensor first = *cache.data;
    for (std::size_t p = 1; p < 512; ++p) cache.append(positions(p, 1));
    EXPECT_TRUE(cache.data->shares_storage(first));
    cache.append(positions(512, 1536));
    EXPECT_EQ(cache.capacity_seq_len, 2048u);
    cache.reset();
    EXPECT_FALSE(cache.data);
    cache.append(positions(0, 1));
    EXPECT_EQ(cache.data->dim(2), 2048u);
    EXPECT_EQ(cache.current_seq_len, 1u);
    EXPECT_NE(error_of([&] { cache.append(tensor::zeros({4})); }), "");
}

TEST(RotatingCache, WindowOfFourKeepsTheLastPositionsOldestFirst) {
    struct Step {
        std::size_t n;
        std::vector<float> returned;
        std::vector<float> buffer;  // the valid positions afterwards
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"prompt of 6 then one token",
         {{6, range(0, 5), range(2, 5)}, {1, range(3, 6), range(3, 6)}}},
        {"3 held, 2 more", {{3, range(0, 2), range(0, 2)}, {2, range(0, 4), range(1, 4)}}},
        {"one by one", {{1, {0}, {0}}, {1, {0, 1}, {0, 1}}, {1, {0, 1, 2}, {0, 1, 2}}, {1, range(0, 3), range(0, 3)},
                        {1, range(1, 4), range(1, 4)}, {1, range(2, 5), range(2, 5)}}},
        {"exactly the window", {{4, range(0, 3), range(0, 3)}, {1, range(1, 4), range(1, 4)}}},
        {"prompt of 9", {{9, range(0, 8), range(5, 8)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RotatingCache cache(2, 4);
        EXPECT_EQ(cache.capacity_seq_len, 4u);
        std::size_t pos = 0;
        for (const Step& s : c.steps) {
            const Tensor out = cache.append(positions(pos, s.n));
            pos += s.n;
            EXPECT_EQ(values(out), s.returned);
            EXPECT_EQ(values(*cache.current_data()), s.buffer);
            EXPECT_EQ(cache.current_seq_len, pos);
            EXPECT_LE(cache.data->dim(2), 4u);
        }
    }
}

TEST(RotatingCache, ALongWindowReturnsEverythingUntilFullThenTheWindow) {
    RotatingCache cache(2, 600);
    std::optional<Tensor> buffer;
    std::size_t reallocations = 0;
    for (std::size_t p = 0; p < 700; ++p) {
        const Tensor out = cache.append(positions(p, 1));
        if (!buffer || !cache.data->shares_storage(*buffer)) ++reallocations;
        buffer = *cache.data;
        const std::size_t len = std::min<std::size_t>(p + 1, 600);
        ASSERT_EQ(out.dim(2), len);
        if (p % 97 == 0 || p == 599 || p == 600) {
            EXPECT_EQ(values(out), range(p + 1 - len, p));
        }
    }
    // Until the window fills, appends write in place: one buffer per growth step (512, 600),
    // then one per append once the window shifts.
    EXPECT_EQ(reallocations, 2u + 100u);
}

TEST(RotatingCache, RollBackIsRefusedOncePositionsLeftTheWindow) {
    RotatingCache cache(2, 4);
    cache.append(positions(0, 6));
    EXPECT_EQ(error_of([&] { cache.check_set_len(5); }),
              "Sliding KV cache cannot roll back after truncation (current_seq_len 6 > max_seq_len 4, requested len 5)");
    EXPECT_EQ(error_of([&] { cache.check_set_len(6); }), "");
    RotatingCache short_cache(2, 4);
    short_cache.append(positions(0, 3));
    EXPECT_EQ(error_of([&] { short_cache.check_set_len(1); }), "");
}

TEST(KvCache, LengthsAndRefusals) {
    KvCache layer = KvCache::normal(4096);
    layer.append(positions(0, 2048), positions(0, 2048));
    EXPECT_EQ(error_of([&] { layer.set_len(2048); }), "");
    EXPECT_EQ(error_of([&] { layer.set_len(2049); }),
              "kv-cache: requested length (2049) exceeds current capacity (2048)");
    EXPECT_EQ(layer.current_seq_len(), 2048u);
    layer.set_len(10);
    EXPECT_EQ(layer.k()->dim(2), 10u);
    EXPECT_EQ(layer.v()->dim(2), 10u);

    KvCache shared = KvCache::shared(3);
    EXPECT_EQ(error_of([&] { shared.append(positions(0, 1), positions(0, 1)); }),
              "attempted to append KV data to shared cache owned by layer 3");
    shared.reset();
    shared.set_len(5);
    EXPECT_FALSE(shared.k());
    EXPECT_FALSE(shared.current_v());
    EXPECT_EQ(shared.kind(), velto_nimbrel_core::KvCache::Kind::Empty);
}

TEST(KvCache, AFailedAppendChangesNeitherHalf) {
    for (bool rotating : {false, true}) {
        KvCache layer = rotating ? KvCache::rotating(8) : KvCache::normal(4096);
        layer.append(positions(0, 3), positions(0, 3));
        // The value half refuses keys of another head count.
        EXPECT_NE(error_of([&] { layer.append(positions(3, 1), tensor::zeros({1, 2, 1, 1})); }), "");
        EXPECT_EQ(layer.current_seq_len(), 3u);
        EXPECT_EQ(values(*layer.current_k()), range(0, 2));
        EXPECT_EQ(layer.current_v()->dim(2), 3u);
        const auto [k, v] = layer.append(positions(3, 1), positions(3, 1));
        EXPECT_EQ(values(k), range(0, 3));
        EXPECT_EQ(values(v), range(0, 3));
    }
}

TEST(KvCache, CloneCopiesTheData) {
    KvCache layer = KvCache::normal(4096);
    layer.append(positions(0, 2), positions(0, 2));
    auto copy = layer.clone();
    layer.set_len(0);
    layer.append(positions(7, 2), positions(7, 2));
    EXPECT_EQ(values(*copy->key_data()), range(0, 1));
}

TEST(NormalCache, Constructors) {
    auto plain = NormalCache::new_(32, 4096);
    ASSERT_EQ(plain->lock()->caches.size(), 32u);
    EXPECT_EQ(plain->lock()->caches[31].as_normal()->k.capacity_seq_len, 512u);
    EXPECT_EQ(plain->lock()->caches[31].as_normal()->v.max_seq_len, 4096u);

    struct Case {
        std::optional<std::size_t> window;
        velto_nimbrel_core::KvCache::Kind kind;
        std::size_t capacity;
    };
    for (const Case& c : {Case{4096, velto_nimbrel_core::KvCache::Kind::Rotating, 512},
                          Case{300, velto_nimbrel_core::KvCache::Kind::Rotating, 300},
                          Case{std::nullopt, velto_nimbrel_core::KvCache::Kind::Normal, 512}}) {
        auto sliding = NormalCache::new_sliding(32, 131072, c.window);
        const KvCache& layer = sliding->lock()->caches[0];
        EXPECT_EQ(layer.kind(), c.kind);
        EXPECT_EQ(layer.capacity_seq_len(), c.capacity);
    }

    auto mixed = NormalCache::from_layer_types({{LayerCacheKind::Tag::SlidingAttention, 512},
                                                {LayerCacheKind::Tag::FullAttention, 32768},
                                                {LayerCacheKind::Tag::Shared, 0}});
    auto layers = mixed->lock();
    EXPECT_EQ(layers->caches[0].as_rotating()->k.max_seq_len, 512u);
    EXPECT_EQ(layers->caches[0].capacity_seq_len(), 512u);
    EXPECT_EQ(layers->caches[1].as_normal()->k.max_seq_len, 32768u);
    EXPECT_EQ(layers->caches[2].as_shared()->owner_layer, 0u);
    EXPECT_TRUE(NormalCache::from_layer_types({})->lock()->caches.empty());
}

TEST(ModelCache, WrongKindPanics) {
    ModelCache normal(NormalCache::new_(1, 16));
    ModelCache full(FullCache(1, false));
    ModelCache hybrid(new_shared_hybrid_cache({{0}, {}, 1, 1, 16}, tensor::DType::F32, tensor::Device::cpu()));
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {[&] { normal.full(); }, "Got normal cache, expected full cache."},
        {[&] { hybrid.full(); }, "Got hybrid cache, expected full cache."},
        {[&] { full.normal(); }, "Got full cache, expected normal cache."},
        {[&] { hybrid.normal(); }, "Got hybrid cache, expected normal cache."},
        {[&] { normal.hybrid(); }, "Got normal cache, expected hybrid cache."},
        {[&] { full.hybrid_cache(); }, "Got full cache, expected hybrid cache."},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no panic for " << c.message;
        } catch (const base::Panic& p) {
            EXPECT_EQ(std::string(p.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::kv_cache
