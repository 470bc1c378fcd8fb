#include "velto-nimbrel-core/pipeline/loaders/support.hpp"

#include "platform/json/json.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core {
namespace {

ModelKind leaf(ModelKind::Tag tag, AdapterKind adapter = AdapterKind::Lora) {
    ModelKind k;
    k.tag = tag;
    k.adapter = adapter;
    return k;
}

ModelKind speculative(ModelKind target, ModelKind draft) {
    ModelKind k;
    k.tag = ModelKind::Tag::Speculative;
    k.target = std::make_shared<const ModelKind>(std::move(target));
    k.draft = std::make_shared<const ModelKind>(std::move(draft));
    return k;
}

ModelKind anymoe(ModelKind target) {
    ModelKind k;
    k.tag = ModelKind::Tag::AnyMoe;
    k.target = std::make_shared<const ModelKind>(std::move(target));
    return k;
}

TEST(AdapterKinds, OneEntryPerLeafTargetFirst) {
    using T = ModelKind::Tag;
    using List = std::vector<std::optional<AdapterKind>>;
    struct Case {
        const char* name;
        ModelKind kind;
        List kinds;
        bool adapted;
        bool xlora;
    };
    const Case cases[] = {
        {"plain", leaf(T::Normal), {std::nullopt}, false, false},
        {"quantised", leaf(T::Quantized), {std::nullopt}, false, false},
        {"lora", leaf(T::Adapter), {AdapterKind::Lora}, true, false},
        {"quantised x-lora", leaf(T::QuantizedAdapter, AdapterKind::XLora), {AdapterKind::XLora}, true, true},
        {"x-lora target, plain draft", speculative(leaf(T::Adapter, AdapterKind::XLora), leaf(T::Normal)),
         {AdapterKind::XLora, std::nullopt}, true, true},
        {"anymoe over anymoe over lora", anymoe(anymoe(leaf(T::Adapter))), {AdapterKind::Lora}, true, false},
        {"plain target, lora draft", speculative(leaf(T::Normal), anymoe(leaf(T::Adapter))),
         {std::nullopt, AdapterKind::Lora}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapter_kinds(c.kind), c.kinds);
        EXPECT_EQ(is_adapted(c.kind), c.adapted);
        EXPECT_EQ(is_xlora(c.kind), c.xlora);
    }
    EXPECT_EQ(adapter_kind_label(AdapterKind::Lora), "LoRA");
    EXPECT_EQ(adapter_kind_label(AdapterKind::XLora), "X-LoRA");
}

TEST(WeightPackFactor, OneWithoutQuantizationConfigElseTheMethods) {
    for (auto dtype : {tensor::DType::F32, tensor::DType::BF16, tensor::DType::I32, tensor::DType::U8})
        EXPECT_EQ(weight_pack_factor_from_config(R"({"hidden_size": 8, "x": [1, 2]})", dtype), 1u);
    const char* methods[] = {
        R"({"quant_method": "gptq", "bits": 4, "group_size": 128})",
        R"({"quant_method": "gptq", "bits": 8, "group_size": 64})",
        R"({"quant_method": "fp8", "weight_block_size": [128, 128]})",
    };
    for (const char* method : methods) {
        const auto q = json::read<velto_nimbrel_quant::QuantizationConfig>(method);
        const std::string config = std::string(R"({"hidden_size": 8, "quantization_config": )") + method + "}";
        for (auto dtype : {tensor::DType::I32, tensor::DType::U8})
            EXPECT_EQ(weight_pack_factor_from_config(config, dtype), q.pack_factor(dtype)) << method;
    }
    EXPECT_EQ(weight_pack_factor_from_config(R"({"quantization_config": {"quant_method": "gptq", "bits": 4, "group_size": 32}})",
                                             tensor::DType::I32),
              8u);
    for (const char* bad : {"not json", R"({"quantization_config": {"quant_method": "nope"}})", R"({} x)"})
        EXPECT_THROW((void)weight_pack_factor_from_config(bad, tensor::DType::F32), base::Error) << bad;
}

// "<", "x", ">" spell the text of the special "<x>" (4) and of the plain added "<y>" (5).
constexpr const char* kToyTokenizer = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 4, "content": "<x>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 5, "content": "<y>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": false}
  ],
  "normalizer": null, "pre_tokenizer": null, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"<": 0, "x": 1, ">": 2, "y": 3}, "unk_token": "<"}
})";

TEST(BuildLlgFactory, ASpecialTokenIsNeverProducedThroughItsText) {
    const auto tokenizer = tokenizers::Tokenizer::from_json(kToyTokenizer);
    const auto factory = build_llg_factory(tokenizer);
    auto special = new_grammar_constraint(*factory, constraint::GrammarSet::regex("<x>"));
    const auto mask = special->compute_mask();
    EXPECT_TRUE(mask.allowed(0));
    EXPECT_FALSE(mask.allowed(4));
    auto plain = new_grammar_constraint(*factory, constraint::GrammarSet::regex("<y>"));
    const auto plain_mask = plain->compute_mask();
    EXPECT_TRUE(plain_mask.allowed(0));
    EXPECT_TRUE(plain_mask.allowed(5));
    EXPECT_THROW((void)new_grammar_constraint(*factory, constraint::GrammarSet::lark("start: (")), base::Error);
}

// Every rule keeps its pattern, ISQ type and device, in its order.
TEST(SwapFlagPairInPlace, TheRulesBecomeOverridesUnchanged) {
    using velto_nimbrel_quant::IsqType;
    using velto_nimbrel_quant::Pattern;
    const tensor::Device cpu = tensor::Device::cpu();
    const std::vector<topology::TopologyPatternRule> rules = {
        {Pattern("q_proj$"), std::nullopt, std::nullopt},
        {Pattern("k_proj"), std::nullopt, IsqType::Q4K},
        {Pattern("^model\\.embed"), cpu, std::nullopt},
        {Pattern("mlp"), cpu, IsqType::Q8_0},
    };
    const auto out = swap_flag_pair_in_place(rules);
    ASSERT_EQ(out.size(), rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].regex.source());
        EXPECT_EQ(out[i].predicate.source(), rules[i].regex.source());
        EXPECT_EQ(out[i].ty, rules[i].isq);
        EXPECT_EQ(out[i].device, rules[i].device);
    }
    EXPECT_TRUE(out[0].predicate.search("layers.0.attn.q_proj"));
    EXPECT_TRUE(swap_flag_pair_in_place({}).empty());
}

}  // namespace
}  // namespace velto_nimbrel_core
