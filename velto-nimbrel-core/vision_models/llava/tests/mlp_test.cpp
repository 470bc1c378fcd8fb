#include "velto-nimbrel-core/vision_models/llava/mlp.hpp"

#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace velto_nimbrel_core::vision_models::llava {
namespace {

using tensor::DType;
using tensor::Tensor;
namespace vq = velto_nimbrel_quant;

constexpr std::size_t kHidden = 6, kInter = 5;

struct Weights {
    Tensor gate, up, down;
};

Weights random_weights(std::uint64_t seed) {
    tensor::Generator g(seed);
    return {tensor::randn({kInter, kHidden}, 0, 0.5, DType::F32, &g), tensor::randn({kInter, kHidden}, 0, 0.5, DType::F32, &g),
            tensor::randn({kHidden, kInter}, 0, 0.5, DType::F32, &g)};
}

vq::ShardedWeights reader(const Weights& w) {
    std::map<std::string, Tensor, std::less<>> m{
        {"mlp.gate_proj.weight", w.gate}, {"mlp.up_proj.weight", w.up}, {"mlp.down_proj.weight", w.down}};
    return vq::ShardedWeights(std::make_unique<vq::TensorMapProvider>(std::move(m)), DType::F32, tensor::Device::cpu())
        .push_prefix("mlp");
}

float max_diff(const Tensor& a, const Tensor& b) {
    const auto v = tensor::abs(tensor::sub(a, b)).contiguous().to_vec<float>();
    return v.empty() ? 0.0f : *std::max_element(v.begin(), v.end());
}

struct BlockCase {
    const char* name;
    std::function<std::unique_ptr<layers::FeedForwardLayer>(const vq::ShardedWeights&)> build;
    layers::Activation::Kind reported;
    std::function<Tensor(const Tensor&)> act;  // the activation the block applies
};

TEST(LlavaMlpBlocks, ForwardListingClonesAndDeltas) {
    const std::vector<BlockCase> cases = {
        {"llama", [](const vq::ShardedWeights& vb) { return llava_llama_mlp_new(vb, kHidden, kInter, std::nullopt, {}); },
         layers::Activation::Kind::Silu, [](const Tensor& t) { return tensor::silu(t); }},
        {"mistral",
         [](const vq::ShardedWeights& vb) {
             return llava_mistral_mlp_new(vb, kHidden, kInter, std::nullopt, {layers::Activation::Kind::Relu}, {});
         },
         layers::Activation::Kind::Relu, [](const Tensor& t) { return tensor::relu(t); }},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Weights w = random_weights(7);
        auto block = c.build(reader(w));
        EXPECT_EQ(block->activation().kind, c.reported);
        EXPECT_EQ(block->params(), (std::vector<std::size_t>{kHidden, kInter}));
        EXPECT_FALSE(block->is_moe_layer());

        tensor::Generator g(3);
        const Tensor x = tensor::randn({2, 3, kHidden}, 0, 1, DType::F32, &g);
        const Tensor naive = tensor::matmul(
            tensor::mul(c.act(tensor::matmul(x, w.gate.t())), tensor::matmul(x, w.up.t())), w.down.t());
        EXPECT_LT(max_diff(block->forward(x), naive), 1e-5f);

        // The listing: gate, up, down and nothing more.
        const auto handles = block->quantizable_layers();
        ASSERT_EQ(handles.size(), 3u);
        EXPECT_LT(max_diff((*handles[0])->dequantize_weight(), w.gate), 1e-6f);
        EXPECT_LT(max_diff((*handles[1])->dequantize_weight(), w.up), 1e-6f);
        EXPECT_LT(max_diff((*handles[2])->dequantize_weight(), w.down), 1e-6f);

        // A clone shares the layers and keeps them when the block's are replaced.
        auto clone = block->clone_boxed();
        const auto cloned = clone->quantizable_layers();
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(*cloned[k], *handles[k]);
        const vq::QuantMethodHandle old_up = *handles[1];
        *handles[1] = vq::UnquantLinear::create(tensor::zeros({kInter, kHidden}, DType::F32));
        EXPECT_EQ(*clone->quantizable_layers()[1], old_up);
        EXPECT_LT(max_diff(clone->forward(x), naive), 1e-5f);
        EXPECT_LT(max_diff(block->forward(x), tensor::zeros({2, 3, kHidden}, DType::F32)), 1e-6f);

        // Deltas only where given.
        auto same = clone->with_added_deltas({std::nullopt, std::nullopt, std::nullopt});
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(*same->quantizable_layers()[k], *cloned[k]);
        const Tensor d = tensor::ones({kInter, kHidden}, DType::F32);
        auto changed = clone->with_added_deltas({std::nullopt, d, std::nullopt});
        const auto ch = changed->quantizable_layers();
        EXPECT_EQ(*ch[0], *cloned[0]);
        EXPECT_NE(*ch[1], *cloned[1]);
        EXPECT_EQ(*ch[2], *cloned[2]);
        EXPECT_LT(max_diff((*ch[1])->dequantize_weight(), tensor::add(w.up, d)), 1e-6f);
        EXPECT_LT(max_diff((*cloned[1])->dequantize_weight(), w.up), 1e-6f);
        EXPECT_EQ(changed->activation().kind, c.reported);
        EXPECT_EQ(changed->params(), block->params());
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::llava
