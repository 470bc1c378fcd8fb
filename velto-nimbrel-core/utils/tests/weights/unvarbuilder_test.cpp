#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qtensor.hpp"
#include "velto-nimbrel-core/utils/unvarbuilder.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::utils {
namespace {

using tensor::Tensor;

struct Norm final : NamedTensors {
    Norm(Tensor w, std::optional<Tensor> b) : weight(std::move(w)), bias(std::move(b)) {}
    Tensor weight;
    std::optional<Tensor> bias;
    NamedTensorList named_tensors() const override {
        NamedTensorList out{{"weight", weight}};
        if (bias) out.emplace_back("bias", *bias);
        return out;
    }
};

std::set<std::string> names(const UnVarBuilder& b) {
    std::set<std::string> out;
    for (const auto& [n, t] : b.collect_tensors()) out.insert(n);
    return out;
}

TEST(UnVarBuilder, NamesFollowTheReadingSide) {
    const Tensor w = tensor::ones({2});
    const Norm with_bias{w, tensor::zeros({2})};
    const Norm plain{w, std::nullopt};
    struct Case {
        std::string name;
        std::function<void(const UnVarBuilder&)> add;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"nothing", [](const UnVarBuilder&) {}, {}},
        {"no prefix", [&](const UnVarBuilder& b) { b.add(with_bias); b.add_tensor("latents", w); },
         {"weight", "bias", "latents"}},
        {"blank parts", [&](const UnVarBuilder& b) { b.push_prefix("").push_prefix("  \u00a0").push_prefix("norm").add(plain); },
         {"norm.weight"}},
        {"a dotted part", [&](const UnVarBuilder& b) { b.push_prefix("vision_tower.vision_model").add_all({{"post_layernorm.weight", w}}); },
         {"vision_tower.vision_model.post_layernorm.weight"}},
        {"untrimmed part", [&](const UnVarBuilder& b) { b.push_prefix(" x").add_tensor("y", w); }, {" x.y"}},
        {"blank short name", [&](const UnVarBuilder& b) { b.push_prefix("a").push_prefix("b").add_tensor(" ", w); }, {"a.b"}},
        {"layer chain",
         [&](const UnVarBuilder& b) {
             b.push_prefix("model").push_prefix("layers").push_index(3).push_prefix("input_layernorm").add(plain);
             b.push_prefix("layers").push_index(0).push_index(12).add_tensor("conv1d.weight", w);
         },
         {"model.layers.3.input_layernorm.weight", "layers.0.12.conv1d.weight"}},
        {"same name twice", [&](const UnVarBuilder& b) { b.add_tensor("x", w); b.add_all({{"x", w}, {"x", w}}); }, {"x"}},
    };
    for (const Case& c : cases) {
        const UnVarBuilder b;
        c.add(b);
        EXPECT_EQ(names(b), c.names) << c.name;
    }
}

TEST(UnVarBuilder, OneStoreForTheFamily) {
    const UnVarBuilder root;
    const UnVarBuilder model = root.push_prefix("model");
    const UnVarBuilder child = model.push_prefix("a");
    EXPECT_EQ(model.joined_prefix(), "model");
    model.push_prefix("b").add_tensor("w", tensor::ones({1}));
    child.add_tensor("w", tensor::full(2.0, {1}));
    child.add_tensor("w", tensor::full(3.0, {1}));
    EXPECT_EQ(names(child), (std::set<std::string>{"model.a.w", "model.b.w"}));
    for (const auto& [n, t] : root.collect_tensors())
        if (n == "model.a.w") {
            EXPECT_EQ(t.to_vec<float>(), std::vector<float>{3.0f});
        }
}

TEST(UnVarBuilder, QuantisedLayersAddOnlyPlainWeights) {
    const Tensor w = tensor::ones({32, 32});
    const UnVarBuilder b;
    b.push_prefix("plain").add(*velto_nimbrel_quant::UnquantLinear::create(w, tensor::zeros({32})));
    b.push_prefix("quant").add(*velto_nimbrel_quant::GgufMatMul::create(tensor::QTensor::quantize(w, tensor::GgmlDType::Q8_0)));
    EXPECT_EQ(names(b), (std::set<std::string>{"plain.weight", "plain.bias"}));
}

TEST(UnVarBuilder, AFailedAddBreaksTheStore) {
    struct Failing final : NamedTensors {
        NamedTensorList named_tensors() const override { base::fail("no tensors"); }
    };
    const UnVarBuilder b;
    EXPECT_THROW(b.add(Failing{}), base::Error);
    EXPECT_THROW(b.add_tensor("x", tensor::ones({1})), base::Panic);
    EXPECT_THROW(b.collect_tensors(), base::Panic);
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
