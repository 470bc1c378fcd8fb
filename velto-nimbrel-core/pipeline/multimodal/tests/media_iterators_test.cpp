// The step-wide media lists: image hashes outside the cached prefix, audio
// hashes, image crops and repeat-interleave indices, from the worked cases.

#include "velto-nimbrel-core/pipeline/multimodal/media_iterators.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::multimodal {
namespace {

using paged_attention::MediaCacheKey;

struct Seq {
    bool images = true;
    std::vector<std::uint64_t> hashes = {};
    std::vector<MediaCacheKey> spans = {};
    std::size_t cached = 0;
    bool audios = false;
    std::vector<std::uint64_t> audio = {};
};

std::unique_ptr<Sequence> make(const Seq& s, std::size_t id) {
    SequenceParams p;
    p.tokens = std::vector<std::uint32_t>(64, 1);
    p.id = id;
    auto seq = std::make_unique<Sequence>(std::move(p));
    MultimodalInputs& mm = seq->multimodal();
    if (s.images) mm.input_images = std::vector<DynamicImage>(s.hashes.size());
    mm.image_hashes = s.hashes;
    mm.media_cache_keys = s.spans;
    if (s.audios) mm.input_audios = std::vector<AudioInput>(s.audio.size());
    mm.audio_hashes = s.audio;
    seq->set_prefix_cache_len(s.cached);
    return seq;
}

MediaCacheKey img(std::uint64_t hash, std::size_t start, std::size_t len) {
    return {"img:" + std::to_string(hash), start, len};
}

TEST(MediaIterators, ImageHashesOutsideTheCachedPrefix) {
    const std::vector<MediaCacheKey> two = {img(7, 10, 10), img(8, 40, 20)};
    struct Case {
        const char* name;
        std::vector<Seq> seqs;
        std::vector<std::uint64_t> want;
    };
    const std::vector<Case> cases = {
        {"no image lists", {{false, {1, 2}}, {false, {}}}, {}},
        {"nothing cached", {{true, {7, 8}, two, 0}}, {7, 8}},
        {"first run cached", {{true, {7, 8}, two, 30}}, {8}},
        {"second run ends at the cached length", {{true, {7, 8}, two, 60}}, {}},
        {"second run one token short", {{true, {7, 8}, two, 59}}, {8}},
        {"no spans", {{true, {7, 8}, {}, 100}}, {7, 8}},
        {"audio runs are no images", {{true, {7, 8}, {{"audio:5", 0, 5}, img(7, 10, 10), img(8, 40, 20)}, 30}}, {8}},
        {"step order, then image order", {{true, {1, 2}}, {false, {9}}, {true, {3}}}, {1, 2, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::unique_ptr<Sequence>> owned;
        std::vector<Sequence*> seqs;
        for (const Seq& s : k.seqs) seqs.push_back(owned.emplace_back(make(s, owned.size())).get());
        EXPECT_EQ(uncached_image_hashes(seqs), k.want);
        UncachedImageHashes it(seqs);
        for (std::size_t i = 0; i < k.want.size(); ++i) it.next();
        EXPECT_FALSE(it.next());
        EXPECT_FALSE(it.next()) << "the end stays the end";
    }
}

TEST(MediaIterators, AudioHashesIgnoreTheCachedPrefix) {
    std::vector<std::unique_ptr<Sequence>> owned;
    owned.push_back(make({true, {1}, {img(1, 0, 4)}, 60, true, {11, 12}}, 0));
    owned.push_back(make({true, {}, {}, 0, false, {13}}, 1));
    owned.push_back(make({false, {}, {}, 0, true, {14}}, 2));
    const std::vector<Sequence*> seqs = {owned[0].get(), owned[1].get(), owned[2].get()};
    EXPECT_EQ(audio_hashes(seqs), (std::vector<std::uint64_t>{11, 12, 14}));
    EXPECT_TRUE(audio_hashes({}).empty());
}

TEST(MediaIterators, CropsAndRepeatInterleave) {
    std::vector<float> values(8 * 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i / 2);
    const tensor::Tensor pixels = tensor::from_vector(values, tensor::Shape({8, 2}));
    const auto table = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{0, 3, 3, 8});
    std::vector<float> firsts;
    for (const tensor::Tensor& crop : collect(UncachedImageCrops({2, 1, 0}, table, pixels))) {
        EXPECT_EQ(crop.dims(), (std::vector<std::size_t>{2}));
        firsts.push_back(crop.to_vec<float>()[0]);
    }
    EXPECT_EQ(firsts, (std::vector<float>{3, 4, 5, 6, 7, 0, 1, 2}));
    EXPECT_THROW(collect(UncachedImageCrops({3}, table, pixels)), base::Panic);

    const auto counts = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2, 0, 3});
    EXPECT_EQ(collect(RepeatInterleaveIndices(counts, 0, 3)), (std::vector<std::uint32_t>{0, 0, 2, 2, 2}));
    EXPECT_TRUE(collect(RepeatInterleaveIndices(counts, 1, 1)).empty());
    EXPECT_EQ(collect(RepeatInterleaveIndices(counts, 1, 3)), (std::vector<std::uint32_t>{2, 2, 2}));
    EXPECT_THROW(collect(RepeatInterleaveIndices(counts, 2, 4)), base::Panic);
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::multimodal
