// The Phi-3 model with LoRA / X-LoRA adapters from plain weights against a
// PyTorch model written here: each step recomputes the sequences with a
// scaling pass under the placeholder scalings, the classifier and the
// adapted pass.

#include "velto-nimbrel-core/models/phi3/tests/xlora_reference.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/reduce.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace velto_nimbrel_core::models::phi3 {
namespace {

using namespace xlora_fixture;

std::unique_ptr<XLoraPhi3Model> build(const Fixture& f) {
    const ShardedWeights w(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(f.tensors), DType::F32,
                           tensor::Device::cpu());
    return xlora_phi3_new(json::read<Config>(kConfig), w, {&f.entries, w, &f.ordering, f.config, std::nullopt},
                          LoadingMetadata{});
}

TEST(XLoraPhi3Model, StepsMatchTorchTwoPassReference) {
    if (!testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    struct Case {
        const char* name;
        bool xlora;
        bool full_sequence_mode;
    };
    const Case cases[] = {{"x-lora", true, false}, {"x-lora, full sequences", true, true}, {"lora merged", false, false}};
    std::vector<Fixture> fixtures;
    std::map<std::string, Tensor> inputs;
    std::vector<float> prompt;
    for (const auto& s : kPrompt)
        for (auto t : s) prompt.push_back(static_cast<float>(t));
    inputs["prompt"] = tensor::from_vector(prompt, Shape{kPrompt.size(), kPrompt[0].size()});
    std::string script = "import math\n";
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        fixtures.push_back(make(cases[n].xlora, n + 1));
        for (const auto& [k, v] : fixtures.back().tensors) inputs[fmt::format("c{}.{}", n, k)] = v;
        script += body(fixtures.back(), cases[n].xlora, n);
    }
    const auto ref = testing::run_torch(inputs, script);
    ASSERT_TRUE(ref);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].name);
        const Tensor& want = ref->at(fmt::format("logitsc{}.", n));
        auto m = build(fixtures[n]);
        EXPECT_EQ(m->classifier.has_value(), cases[n].xlora);
        EXPECT_EQ(m->layers[1].o_proj.merged(), !cases[n].xlora);
        EXPECT_FALSE(m->layers[1].qkv_proj.has_adapters());
        const Tensor got = run(*m, cases[n].full_sequence_mode);
        const auto diff = tensor::abs(got - want).contiguous().to_vec<float>();
        const auto mag = tensor::abs(want).contiguous().to_vec<float>();
        EXPECT_LE(*std::max_element(diff.begin(), diff.end()), 1e-4f * *std::max_element(mag.begin(), mag.end()));
    }
}

TEST(XLoraPhi3Model, RefusesAnAdaptedHeadUnderXLora) {
    Fixture f = make(true, 9);
    for (auto& e : f.entries) e.second.target_modules.insert("lm_head");
    (*f.ordering.layers)["lm_head"] = 4;
    std::mt19937_64 g(1);
    for (std::size_t n = 1; n <= 2; ++n) {
        f.tensors[fmt::format("lm_head.lora_A.{}.weight", n)] = normal(g, {kRank, kHidden}, 0.1f);
        f.tensors[fmt::format("lm_head.lora_B.{}.weight", n)] = normal(g, {kVocab, kRank}, 0.1f);
    }
    try {
        build(f);
        ADD_FAILURE() << "built";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Got an adapter `lm_head` layer, this is unsupported with X-LoRA.");
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::phi3
