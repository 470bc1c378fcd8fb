#include "velto-nimbrel-core/vision_models/llava/language_model.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velto_nimbrel_core::vision_models::llava {
namespace {

using tensor::Tensor;

// A tiny random model: a 10 x 4 embedding table and, as the forward from
// embeddings, logits = embeds x W (4 -> 10), computed by a naive loop in the
// reference below.
struct TinyModel {
    std::vector<float> table, w;
    layers::Embedding embed;
    int calls = 0;
    explicit TinyModel(unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> d;
        for (int i = 0; i < 40; ++i) table.push_back(d(rng));
        for (int i = 0; i < 40; ++i) w.push_back(d(rng));
        embed = {tensor::from_vector<float>(table, {10, 4}), 4};
    }
    ForwardFromEmbeddings forward() {
        return [this](const Tensor& ids, const Tensor& embeds, const std::vector<std::size_t>&,
                      std::vector<std::pair<std::size_t, std::size_t>>, const std::optional<PagedForwardArgs>&,
                      const FlashParams&) {
            ++calls;
            EXPECT_EQ(embeds.dims(), (std::vector<std::size_t>{ids.dims()[0], ids.dims()[1], 4}));
            const auto e = embeds.to_dtype(tensor::DType::F32).contiguous().to_vec<float>();
            const std::size_t n = e.size() / 4;
            std::vector<float> out(n * 10, 0.0f);
            for (std::size_t t = 0; t < n; ++t)
                for (std::size_t v = 0; v < 10; ++v)
                    for (std::size_t k = 0; k < 4; ++k) out[t * 10 + v] += e[t * 4 + k] * w[k * 10 + v];
            return tensor::from_vector<float>(out, {n, 10});
        };
    }
};

TEST(LlavaLanguageModel, ForwardIsTheForwardFromTheLookedUpEmbeddings) {
    TinyModel m(7);
    const std::vector<std::uint32_t> ids{3, 0, 9, 3, 5};
    const Tensor input = tensor::from_vector<std::uint32_t>(ids, {1, 5});
    // The reference: the table rows of the ids, by hand, through the same forward.
    std::vector<float> rows;
    for (auto id : ids) rows.insert(rows.end(), m.table.begin() + id * 4, m.table.begin() + id * 4 + 4);
    const auto want = m.forward()(input, tensor::from_vector<float>(rows, {1, 5, 4}), {0}, {{0, 5}}, std::nullopt, {})
                          .to_vec<float>();
    for (const std::vector<std::size_t>& positions : {std::vector<std::size_t>{}, {0, 1, 2, 3, 4}, {99, 7, 7, 1, 0}}) {
        const Tensor got = language_model_forward(m.embed, m.forward(), input, {0}, {{0, 5}}, positions, std::nullopt, {});
        EXPECT_EQ(got.to_vec<float>(), want);
    }
    // A failed lookup stops before the forward.
    m.calls = 0;
    layers::Embedding broken{tensor::from_vector<float>(m.table, {40}), 4};
    EXPECT_THROW((void)language_model_forward(broken, m.forward(), input, {0}, {{0, 5}}, {}, std::nullopt, {}), base::Error);
    EXPECT_EQ(m.calls, 0);
}

TEST(LlavaLanguageModel, MaximumSequenceLength) {
    LLaVATextConfig config;
    config.max_position_embeddings = 32768;
    EXPECT_EQ(language_model_max_seq_len({4096, 2048}, config), 4096u);
    EXPECT_EQ(language_model_max_seq_len({}, config), 32768u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::llava
