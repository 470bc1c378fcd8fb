#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/text_estimates.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/utils/auto_config.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;

NormalLoaderKind kind_at(std::size_t i) { return static_cast<NormalLoaderKind>(i); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

const RecordedModel& recorded(const std::unique_ptr<TextModel>& m) { return dynamic_cast<const RecordedModel&>(*m); }

class TextLoaders : public ::testing::Test {
protected:
    void SetUp() override { register_recording_constructors(); }
    void TearDown() override { clear_constructors(); }
};

TEST_F(TextLoaders, EveryKindReadsItsRecordAndCallsItsConstructor) {
    for (std::size_t i = 0; i < kNormalLoaderKinds; ++i) {
        const NormalLoaderKind kind = kind_at(i);
        SCOPED_TRACE(std::string(normal_loader_kind_name(kind)));
        const auto loader = normal_arch_loader(kind);
        const std::string config = text_config(kind);
        LoadingMetadata md;
        md.loading_isq = true;
        const auto model =
            loader->load_model(config, empty_weights(), std::move(md), AttentionImplementation::PagedAttention);
        const ConstructorCall& call = recorded(model).call;
        EXPECT_EQ(call.record_kind, kind);
        EXPECT_EQ(call.attention, AttentionImplementation::PagedAttention);
        EXPECT_TRUE(call.loading_isq);
        const bool split = kind == NormalLoaderKind::Llama || kind == NormalLoaderKind::GraniteMoeHybrid;
        if (split) {
            EXPECT_EQ(call.constructor, "split");
            EXPECT_EQ(call.reader_prefixes,
                      (std::vector<std::vector<std::string>>{{"model"}, {"lm_head"}}));
        } else {
            EXPECT_EQ(call.constructor, "plain");
            EXPECT_EQ(call.reader_prefixes, (std::vector<std::vector<std::string>>{{}}));
        }
        EXPECT_FALSE(loader->config_repr(config)->debug().empty());
        // Answered without reading the text.
        EXPECT_TRUE(loader->paged_attention_supported("not json {"));
        EXPECT_EQ(loader->unmapped_peak_activation_elems("not json {", {}), 0u);
        EXPECT_FALSE(loader->unmapped_sub_models());
    }
    EXPECT_EQ(recorded_calls(), kNormalLoaderKinds);
}

TEST_F(TextLoaders, ParseAndConstructorErrorsPassThroughUnchanged) {
    for (std::size_t i = 0; i < kNormalLoaderKinds; ++i) {
        const auto loader = normal_arch_loader(kind_at(i));
        SCOPED_TRACE(std::string(normal_loader_kind_name(kind_at(i))));
        // The record's own reader gives the message: a missing required field.
        const std::string repr_error = error_of([&] { (void)loader->config_repr("{}"); });
        EXPECT_NE(repr_error.find("missing field"), std::string::npos) << repr_error;
        EXPECT_EQ(error_of([&] { (void)loader->load_model("{}", empty_weights(), {}, {}); }), repr_error);
        EXPECT_EQ(error_of([&] { (void)loader->load_model("nope", empty_weights(), {}, {}); }),
                  error_of([&] { (void)loader->config_repr("nope"); }));
    }
    EXPECT_EQ(recorded_calls(), 0u);

    register_recording_constructors(/*fail=*/true);
    const auto phi3 = normal_arch_loader(NormalLoaderKind::Phi3);
    EXPECT_EQ(error_of([&] {
                  (void)phi3->load_model(text_config(NormalLoaderKind::Phi3), empty_weights(), {}, {});
              }),
              "constructor failed");
}

TEST_F(TextLoaders, XLoraRefusalsComeBeforeAnyRead) {
    struct Case {
        NormalLoaderKind kind;
        std::string message;
    };
    const std::string not_yet = "not yet implemented";
    const Case cases[] = {
        {NormalLoaderKind::Qwen2, not_yet},       {NormalLoaderKind::DeepSeekV2, not_yet},
        {NormalLoaderKind::DeepSeekV3, not_yet},  {NormalLoaderKind::Qwen3, not_yet},
        {NormalLoaderKind::GLM4, not_yet},        {NormalLoaderKind::GLM4MoeLite, not_yet},
        {NormalLoaderKind::GLM4Moe, not_yet},     {NormalLoaderKind::Qwen3Moe, not_yet},
        {NormalLoaderKind::SmolLm3, not_yet},
        {NormalLoaderKind::GraniteMoeHybrid, "GraniteMoeHybrid does not support X-LoRA"},
        {NormalLoaderKind::GptOss, "GPT-OSS does not support X-LoRA"},
        {NormalLoaderKind::Qwen3Next, "Qwen3Next does not support X-LoRA"},
    };
    for (const Case& c : cases) {
        const auto loader = normal_arch_loader(c.kind);
        for (const char* config : {"not json {", ""})
            EXPECT_EQ(error_of([&] { (void)loader->load_xlora_model(config, empty_weights(), {}, {}); }), c.message);
    }
    EXPECT_EQ(recorded_calls(), 0u);
}

TEST_F(TextLoaders, XLoraBuildsTheVariantAndPhiMoeReadsAsPhi3) {
    for (auto kind : {NormalLoaderKind::Mistral, NormalLoaderKind::Gemma, NormalLoaderKind::Mixtral,
                      NormalLoaderKind::Llama, NormalLoaderKind::Phi2, NormalLoaderKind::Phi3,
                      NormalLoaderKind::Gemma2, NormalLoaderKind::Starcoder2}) {
        const auto model = normal_arch_loader(kind)->load_xlora_model(text_config(kind), empty_weights(), {}, {});
        EXPECT_EQ(recorded(model).call.record_kind, kind);
        EXPECT_EQ(recorded(model).call.constructor, "xlora");
    }
    const std::string moe = text_config(NormalLoaderKind::Phi3_5MoE);
    const auto model = normal_arch_loader(NormalLoaderKind::Phi3_5MoE)->load_xlora_model(moe, empty_weights(), {}, {});
    EXPECT_EQ(recorded(model).call.record_kind, NormalLoaderKind::Phi3);
    // Under Phi-3's reader: its error for a text it rejects.
    EXPECT_EQ(error_of([] {
                  (void)normal_arch_loader(NormalLoaderKind::Phi3_5MoE)->load_xlora_model("{}", empty_weights(), {}, {});
              }),
              error_of([] { (void)json::read<models::phi3::Config>("{}"); }));
}

TEST(TextLoaderTable, AKindWithoutConstructorOrEstimatesRefuses) {
    clear_constructors();
    const auto phi3 = normal_arch_loader(NormalLoaderKind::Phi3);
    const std::string config = text_config(NormalLoaderKind::Phi3);
    EXPECT_EQ(error_of([&] { (void)phi3->load_model(config, empty_weights(), {}, {}); }),
              "The phi3 text model is not available in this build.");
    // The size estimates are built in; a registered one replaces them.
    EXPECT_EQ(phi3->repeating_layer_count(config), 32u);
    register_text_arch_estimates(NormalLoaderKind::Phi3, fake_estimates(3));
    EXPECT_EQ(phi3->repeating_layer_count(config), 3u);
    register_text_arch_estimates(NormalLoaderKind::Phi3, nullptr);
    // Every kind answers from its built-in estimates once a registration is withdrawn.
    const auto granite = normal_arch_loader(NormalLoaderKind::GraniteMoeHybrid);
    register_text_arch_estimates(NormalLoaderKind::GraniteMoeHybrid, fake_estimates(3));
    EXPECT_EQ(granite->repeating_layer_count(text_config(NormalLoaderKind::GraniteMoeHybrid)), 3u);
    register_text_arch_estimates(NormalLoaderKind::GraniteMoeHybrid, nullptr);
    EXPECT_GT(granite->repeating_layer_count(text_config(NormalLoaderKind::GraniteMoeHybrid)), 0u);
}

TEST(TextLoaderTable, NamesAndClassNames) {
    struct Case {
        std::string class_name;
        NormalLoaderKind kind;
        std::string name;
    };
    const Case cases[] = {
        {"MistralForCausalLM", NormalLoaderKind::Mistral, "mistral"},
        {"LlamaForCausalLM", NormalLoaderKind::Llama, "llama"},
        {"PhiForCausalLM", NormalLoaderKind::Phi2, "phi2"},
        {"Phi3ForCausalLM", NormalLoaderKind::Phi3, "phi3"},
        {"PhiMoEForCausalLM", NormalLoaderKind::Phi3_5MoE, "phi3.5moe"},
        {"Qwen3ForCausalLM", NormalLoaderKind::Qwen3, "qwen3"},
        {"Glm4MoeLiteForCausalLM", NormalLoaderKind::GLM4MoeLite, "glm4moelite"},
        {"Glm4MoeForCausalLM", NormalLoaderKind::GLM4Moe, "glm4moe"},
        {"GptOssForCausalLM", NormalLoaderKind::GptOss, "gpt_oss"},
        {"Qwen3NextForCausalLM", NormalLoaderKind::Qwen3Next, "qwen3next"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normal_loader_kind_from_causal_lm_class(c.class_name), c.kind) << c.class_name;
        EXPECT_EQ(normal_loader_kind_name(c.kind), c.name);
        EXPECT_EQ(normal_loader_kind_from_name(c.name), c.kind);
    }
    EXPECT_EQ(normal_loader_kind_from_name("auto"), std::nullopt);
    // Every kind is reached by exactly one class name, and the table ends with the automatic loader.
    for (std::size_t i = 0; i < kNormalLoaderKinds; ++i) EXPECT_NE(normal_arch_loader(kind_at(i)), nullptr);
    EXPECT_NE(dynamic_cast<const AutoNormalLoader*>(normal_arch_loader(std::nullopt).get()), nullptr);
}

TEST(AutoNormalLoader, DetectsFromTheOneArchitectureName) {
    struct Case {
        std::string config;
        std::optional<NormalLoaderKind> kind;
        std::string error;
    };
    const std::string one_name = "Expected to have one name for `architectures` config field.";
    const Case cases[] = {
        {R"({"architectures": ["LlamaForCausalLM"]})", NormalLoaderKind::Llama, ""},
        {R"({"architectures": ["PhiMoEForCausalLM"], "x": [1, {"y": 2}]})", NormalLoaderKind::Phi3_5MoE, ""},
        {R"({"architectures": ["Glm4MoeLiteForCausalLM"]})", NormalLoaderKind::GLM4MoeLite, ""},
        {R"({"architectures": ["llamaforcausallm"]})", std::nullopt,
         "Unsupported Hugging Face Transformers -CausalLM model class `llamaforcausallm`. Please raise an issue."},
        {R"({"architectures": []})", std::nullopt, one_name},
        {R"({"architectures": ["LlamaForCausalLM", "MistralForCausalLM"]})", std::nullopt, one_name},
        // The architecture list reads as empty when the key is absent.
        {R"({"hidden_size": 8})", std::nullopt, one_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        if (c.kind) {
            EXPECT_EQ(AutoNormalLoader::get_loader(c.config), normal_arch_loader(*c.kind));
        } else {
            EXPECT_EQ(error_of([&] { (void)AutoNormalLoader::get_loader(c.config); }), c.error);
        }
    }
    // Reader errors come first and unchanged.
    EXPECT_EQ(error_of([] { (void)AutoNormalLoader::get_loader(R"({"architectures": "LlamaForCausalLM"})"); }),
              error_of([] { (void)json::read<utils::AutoConfig>(R"({"architectures": "LlamaForCausalLM"})"); }));
    EXPECT_NE(error_of([] { (void)AutoNormalLoader::get_loader(R"({"architectures": []} x)"); }), one_name);
}

TEST(AutoNormalLoader, ForwardsEveryOperationAndFailsOnAnUnlistedClass) {
    register_recording_constructors();
    const auto automatic = normal_arch_loader(std::nullopt);
    const std::string phi3 = text_config(NormalLoaderKind::Phi3);
    const std::string qwen2 = text_config(NormalLoaderKind::Qwen2);
    EXPECT_EQ(recorded(automatic->load_model(phi3, empty_weights(), {}, {})).call.record_kind, NormalLoaderKind::Phi3);
    // The choice is made anew at every call.
    EXPECT_EQ(recorded(automatic->load_model(qwen2, empty_weights(), {}, {})).call.record_kind,
              NormalLoaderKind::Qwen2);
    EXPECT_EQ(error_of([&] { (void)automatic->load_xlora_model(qwen2, empty_weights(), {}, {}); }),
              "not yet implemented");
    EXPECT_TRUE(automatic->paged_attention_supported(phi3));
    EXPECT_EQ(automatic->config_repr(phi3)->debug(), normal_arch_loader(NormalLoaderKind::Phi3)->config_repr(phi3)->debug());
    const std::string unlisted = R"({"architectures": ["BertModel"]})";
    EXPECT_EQ(error_of([&] { (void)automatic->paged_attention_supported(unlisted); }),
              "Unsupported Hugging Face Transformers -CausalLM model class `BertModel`. Please raise an issue.");
    EXPECT_EQ(automatic->unmapped_peak_activation_elems(unlisted, {}), 0u);
    clear_constructors();
}

TEST(AutoNormalLoader, WritesTheDetectionLineOncePerKind) {
    logging::Capture capture;
    const std::string a = R"({"architectures": ["GptOssForCausalLM"], "hidden_size": 1})";
    const std::string b = R"({"architectures": ["GptOssForCausalLM"], "hidden_size": 2})";
    (void)AutoNormalLoader::get_loader(a);
    (void)AutoNormalLoader::get_loader(b);
    const auto entries = capture.entries();
    const auto lines = std::count_if(entries.begin(), entries.end(), [](const logging::Capture::Entry& e) {
        return e.message == "Automatic loader type determined to be `gpt_oss`";
    });
    EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace velto_nimbrel_core
