#include "velto-nimbrel-core/prefix_cacher.hpp"
#include "velto-nimbrel-core/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_nimbrel_core;
using namespace fakes;

struct Stored {
    std::vector<std::uint32_t> tokens;
    std::optional<std::vector<DynamicImage>> images{};
};

// A finished sequence whose one layer holds one value per token.
std::unique_ptr<Sequence> finished(const Stored& s, std::shared_ptr<SequenceGroup> group) {
    SequenceParams p{.tokens = s.tokens, .group = std::move(group)};
    p.input_images = s.images;
    auto seq = std::make_unique<Sequence>(std::move(p));
    std::vector<float> data(s.tokens.begin(), s.tokens.end());
    seq->normal_cache()[0] = std::make_unique<FakeKvCache>(data, 64);
    return seq;
}

DynamicImage image(std::uint8_t v) { return DynamicImage{1, 1, ColorType::L8, {v}}; }

struct Cacher {
    PrefixCacher cacher{4, false, false};
    std::shared_ptr<SequenceGroup> group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    void add(const Stored& s) { cacher.add(*finished(s, group), std::nullopt); }
    std::optional<MatchingCache> search(const std::vector<std::uint32_t>& toks,
                                        const std::vector<std::uint64_t>* images = nullptr) {
        return cacher.search(toks, images, nullptr, nullptr);
    }
};

TEST(PrefixCacher, LongestCommonPrefixMatches) {
    struct Case {
        const char* name;
        std::vector<Stored> stored;
        std::vector<std::uint32_t> prompt;
        std::optional<std::size_t> matched_len;
        std::vector<float> expected_cache;  // the copied layer's values
    };
    const Case cases[] = {
        {"equal to a stored list: no match", {{{1, 2, 3}}}, {1, 2, 3}, std::nullopt, {}},
        {"beginning of a longer stored list: no match", {{{1, 2, 3, 4}}}, {1, 2, 3}, std::nullopt, {}},
        {"partial prefix", {{{1, 2, 3, 4}}}, {1, 2, 9}, 2, {1, 2}},
        {"ties keep the older entry", {{{1, 2, 7}}, {{1, 2, 8}}}, {1, 2, 9}, 2, {1, 2}},
        {"longer match wins", {{{1, 5}}, {{1, 2, 3, 8}}}, {1, 2, 3, 9}, 3, {1, 2, 3}},
        {"first token differs: never chosen", {{{7, 2, 3}}}, {1, 2, 3}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        Cacher pc;
        for (const auto& s : c.stored) pc.add(s);
        auto m = pc.search(c.prompt);
        ASSERT_EQ(m.has_value(), c.matched_len.has_value()) << c.name;
        if (!m) continue;
        EXPECT_EQ(m->matched_len, *c.matched_len) << c.name;
        EXPECT_EQ(m->remaining_tokens,
                  std::vector<std::uint32_t>(c.prompt.begin() + static_cast<std::ptrdiff_t>(*c.matched_len), c.prompt.end()));
        const auto* layer = dynamic_cast<const FakeKvCache*>(m->normal[0].get());
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->data(), c.expected_cache) << c.name;
    }
}

TEST(PrefixCacher, CopiesAreIndependentOfTheEntry) {
    Cacher pc;
    pc.add({{1, 2, 3, 4, 5}});
    auto first = pc.search({1, 2, 3, 9});
    ASSERT_TRUE(first);
    // The sequence that took the copy writes after the matched prefix.
    auto* copy = dynamic_cast<FakeKvCache*>(first->normal[0].get());
    copy->append(42);
    copy->append(43);
    auto second = pc.search({1, 2, 3, 4, 9});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->matched_len, 4u);
    EXPECT_EQ(dynamic_cast<const FakeKvCache*>(second->normal[0].get())->data(), (std::vector<float>{1, 2, 3, 4}));
}

TEST(PrefixCacher, MediaMustAgree) {
    const auto a = image(1), b = image(2), c = image(3);
    struct Case {
        const char* name;
        std::optional<std::vector<DynamicImage>> stored;
        std::optional<std::vector<DynamicImage>> request;
        bool matches;
        std::size_t uncached;
    };
    const Case cases[] = {
        {"[a, b] against [a, c]", std::vector{a, b}, std::vector{a, c}, false, 0},
        {"[a] against [a, b]", std::vector{a}, std::vector{a, b}, true, 1},
        {"no images against two", std::nullopt, std::vector{a, b}, true, 2},
        {"request without images is not compared", std::vector{a}, std::nullopt, true, 0},
    };
    for (const Case& cs : cases) {
        Cacher pc;
        pc.add({{1, 2, 3, 4}, cs.stored});
        std::vector<std::uint64_t> hashes;
        if (cs.request)
            for (const auto& img : *cs.request) hashes.push_back(hash_image(img));
        auto m = pc.search({1, 2, 3, 9}, cs.request ? &hashes : nullptr);
        ASSERT_EQ(m.has_value(), cs.matches) << cs.name;
        if (m) {
            EXPECT_EQ(m->uncached_images, cs.uncached) << cs.name;
        }
    }
}

TEST(PrefixCacher, EvictionBoundsEntriesWhereverTheyLive) {
    PrefixCacher pc(2, false, false);
    auto group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    for (std::uint32_t i = 1; i <= 4; ++i) pc.add(*finished({{i, 2, 3}}, group), std::nullopt);
    // Host-resident entries count too, so the cacher does not grow for ever.
    EXPECT_EQ(pc.evict_caches(), 2u);
    EXPECT_EQ(pc.entry_count(), 2u);
    EXPECT_FALSE(pc.search(std::vector<std::uint32_t>{1, 2, 9}, nullptr, nullptr, nullptr));
    EXPECT_TRUE(pc.search(std::vector<std::uint32_t>{4, 2, 9}, nullptr, nullptr, nullptr));
    EXPECT_EQ(pc.evict_caches(), 0u);
    EXPECT_EQ(pc.evict_all_caches(), 2u);
    EXPECT_EQ(pc.entry_count(), 0u);
}

TEST(PrefixCacher, StoringAgainRenewsTheValueNotTheAge) {
    PrefixCacher pc(1, false, false);
    auto group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    pc.add(*finished({{1, 2}}, group), std::nullopt);
    pc.add(*finished({{3, 4}}, group), std::nullopt);
    pc.add(*finished({{1, 2}}, group), std::nullopt);
    pc.evict_caches();
    EXPECT_FALSE(pc.search(std::vector<std::uint32_t>{1, 9}, nullptr, nullptr, nullptr));
    EXPECT_TRUE(pc.search(std::vector<std::uint32_t>{3, 9}, nullptr, nullptr, nullptr));
}

TEST(PrefixCacher, OffAndPagedModes) {
    auto group = std::make_shared<SequenceGroup>(1, std::nullopt, false, true);
    PrefixCacher off(4, true, false);
    off.add(*finished({{1, 2, 3}}, group), std::nullopt);
    EXPECT_EQ(off.entry_count(), 0u);
    EXPECT_FALSE(off.search(std::vector<std::uint32_t>{1, 2, 9}, nullptr, nullptr, nullptr));
    EXPECT_EQ(off.evict_caches(), 0u);

    PrefixCacher paged(1, false, true);
    paged.add(*finished({{1, 2, 3}}, group), std::nullopt);
    EXPECT_EQ(paged.entry_count(), 0u);
    auto snap = [](float v) {
        RecurrentStateSnapshot s;
        s.layers.push_back({tensor::from_vector(std::vector<float>{v})});
        return s;
    };
    for (std::uint64_t i = 0; i < 8; ++i) paged.store_recurrent_snapshot({i}, snap(static_cast<float>(i)));
    ASSERT_TRUE(paged.find_recurrent_snapshot({0}));  // renews the oldest
    paged.store_recurrent_snapshot({8}, snap(8));     // the ninth pushes out {1}
    EXPECT_TRUE(paged.find_recurrent_snapshot({0}));
    EXPECT_FALSE(paged.find_recurrent_snapshot({1}));
    EXPECT_EQ(paged.snapshot_count(), 8u);
    paged.store_recurrent_snapshot({}, snap(1));
    paged.store_recurrent_snapshot({9}, RecurrentStateSnapshot{});
    EXPECT_EQ(paged.snapshot_count(), 8u);
    EXPECT_FALSE(paged.find_recurrent_snapshot({}));
    paged.store_recurrent_snapshot({2}, snap(20));  // replaces and renews
    EXPECT_EQ(paged.find_recurrent_snapshot({2})->layers[0][0].to_vec<float>()[0], 20.0f);
}

}  // namespace
