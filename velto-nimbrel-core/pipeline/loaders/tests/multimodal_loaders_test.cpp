#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/jinja/jinja.hpp"
#include "platform/jinja/value.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"
#include "velto-nimbrel-core/vision_models/llama4/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace velto_nimbrel_core {
namespace {

using K = MultimodalLoaderKind;
using M = Modality;
namespace pi = processor_inputs;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

std::string source_file(std::string_view path) {
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core/vision_models" / path);
}

// The minimal text of the first record of a case file.
std::string minimal_config(std::string_view cases) {
    const json::Value v = json::parse(source_file(cases));
    return json::write(*v.find("records")->as_array()[0].find("minimal"));
}

// A configuration each architecture's reader accepts.
std::string config_of(K kind) {
    switch (kind) {
        case K::Phi3V: return source_file("phi3/tests/phi-3.5-vision-instruct.json");
        case K::Idefics2: return source_file("idefics2/tests/idefics2-8b.json");
        case K::LlavaNext:
        case K::Llava: return source_file("llava/tests/llava-v1.6-mistral-7b.json");
        case K::VLlama: return source_file("mllama/tests/llama-3.2-11b-vision-instruct.json");
        case K::Qwen2VL: return source_file("qwen2vl/tests/qwen2-vl-2b-instruct.json");
        case K::Idefics3: return minimal_config("idefics3/tests/config_cases.json");
        case K::MiniCpmO: return source_file("minicpmo/tests/minicpm-o-2_6.json");
        case K::Phi4MM: return source_file("phi4/tests/phi-4-multimodal-instruct.json");
        case K::Qwen2_5VL: return source_file("qwen2_5_vl/tests/qwen2.5-vl-3b-instruct.json");
        case K::Gemma3: return source_file("gemma3/tests/gemma-3-4b-it.json");
        case K::Mistral3: return source_file("mistral3/tests/mistral-small-3.1-24b-instruct.json");
        case K::Llama4: return source_file("llama4/tests/llama-4-scout-17b-16e-instruct.json");
        case K::Gemma3n: return source_file("gemma3n/tests/gemma-3n-e2b-it.json");
        case K::Qwen3VL: return source_file("qwen3_vl/tests/qwen3-vl-4b-instruct.json");
        case K::Qwen3VLMoE: return source_file("qwen3_vl_moe/tests/qwen3-vl-30b-a3b-instruct.json");
        case K::Qwen3_5: return source_file("qwen3_5/tests/qwen3.5-4b.json");
        case K::Qwen3_5MoE: return source_file("qwen3_5_moe/tests/qwen3.5-35b-a3b.json");
        case K::Voxtral: return source_file("voxtral/tests/voxtral-mini-3b-params.json");
        case K::Gemma4: return minimal_config("gemma4/tests/config_cases.json");
        case K::Auto: break;
    }
    return "";
}

// The object text with one more key in front.
std::string with_key(const std::string& object, std::string_view key, std::string_view value) {
    return "{\"" + std::string(key) + "\": " + std::string(value) + ", " + object.substr(object.find('{') + 1);
}

class MultimodalLoaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_multimodal_arch_loaders(); }
};

TEST_F(MultimodalLoaders, FixedAnswersOfEveryArchitecture) {
    struct Case {
        K kind;
        bool paged;
        bool prefix_cache;
        std::vector<M> input;
        std::string images_0_2;  // prefix_image({0, 2}, "P")
        std::string audio_1;     // prefix_audio({1}, "P")
    };
    const std::string tags = "<image><image>P", tokens = "<|image|><|image|>P";
    const std::string qwen = "<|vision_start|><|image_pad|><|vision_end|><|vision_start|><|image_pad|><|vision_end|>P";
    const Case cases[] = {
        {K::Phi3V, true, true, {M::Text, M::Vision}, "<|image_1|><|image_3|>P", "P"},
        {K::Idefics2, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::LlavaNext, true, true, {M::Text, M::Vision}, tags, "P"},
        {K::Llava, true, true, {M::Text, M::Vision}, tags, "P"},
        {K::VLlama, true, true, {M::Text, M::Vision}, tokens, "P"},
        {K::Qwen2VL, false, false, {M::Text, M::Vision}, qwen, "P"},
        {K::Idefics3, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::MiniCpmO, true, false, {M::Text, M::Vision}, "(<image>./</image>)(<image>./</image>)P", "P"},
        {K::Phi4MM, true, true, {M::Text, M::Vision, M::Audio}, "<|image_1|><|image_3|>P", "<|audio_2|>P"},
        {K::Qwen2_5VL, false, false, {M::Text, M::Vision}, qwen, "P"},
        {K::Gemma3, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Mistral3, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Llama4, true, false, {M::Text, M::Vision}, tokens, "P"},
        {K::Gemma3n, false, true, {M::Text, M::Vision, M::Audio}, "P", "P"},
        {K::Qwen3VL, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Qwen3VLMoE, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Qwen3_5, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Qwen3_5MoE, true, true, {M::Text, M::Vision}, "P", "P"},
        {K::Voxtral, false, false, {M::Text, M::Audio}, "P", "P"},
        {K::Gemma4, true, true, {M::Text, M::Vision, M::Video}, "P", "P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(multimodal_architecture_name(c.kind)));
        const auto loader = multimodal_arch_loader(c.kind);
        const std::string config = config_of(c.kind);
        EXPECT_EQ(loader->paged_attention_supported("not json"), c.paged);
        EXPECT_EQ(loader->prefix_cache_supported("not json"), c.prefix_cache);
        EXPECT_EQ(loader->modalities(config), (Modalities{c.input, {M::Text}}));
        const auto prefixer = loader->prompt_prefixer(config);
        EXPECT_NE(prefixer, loader->prompt_prefixer(config));  // a new handle per call
        EXPECT_EQ(prefixer->prefix_image({0, 2}, "P"), c.images_0_2);
        EXPECT_EQ(prefixer->prefix_audio({1}, "P"), c.audio_1);
        EXPECT_EQ(prefixer->prefix_image({}, "P"), "P");
        EXPECT_EQ(prefixer->prefix_other_media({0}, "P"), "P");
        EXPECT_FALSE(loader->config_repr(config)->debug().empty());
        EXPECT_NE(error_of([&] { (void)loader->config_repr("nope"); }), "(no error)");
        EXPECT_EQ(error_of([&] { (void)loader->load_model("nope", loader_tests::empty_weights(), {}, {}); }),
                  error_of([&] { (void)loader->config_repr("nope"); }));
        const bool voxtral = c.kind == K::Voxtral;
        EXPECT_EQ(loader->default_chat_template(config).has_value(), voxtral);
        EXPECT_EQ(loader->default_bos_eos(config).bos, voxtral ? std::optional<std::string>("<s>") : std::nullopt);
        EXPECT_EQ(loader->default_bos_eos(config).eos, voxtral ? std::optional<std::string>("</s>") : std::nullopt);
    }
}

TEST_F(MultimodalLoaders, Gemma4ListsAudioOnlyWithAnAudioConfiguration) {
    const auto loader = multimodal_arch_loader(K::Gemma4);
    EXPECT_EQ(loader->modalities(with_key(config_of(K::Gemma4), "audio_config", "{}")).input, (std::vector<M>{M::Text, M::Vision, M::Video, M::Audio}));
    EXPECT_THROW((void)loader->modalities("{}"), base::Error);
}

TEST_F(MultimodalLoaders, ProcessorInputsAndTheirDefaults) {
    const std::string gemma3 = config_of(K::Gemma3);
    const auto g3 = std::get<pi::Gemma3>(multimodal_processor_inputs(K::Gemma3, gemma3, std::nullopt, {}, 99).values);
    std::string soft;
    for (int i = 0; i < 256; ++i) soft += "<image_soft_token>";
    EXPECT_EQ(g3.full_image_sequence, "\n\n<start_of_image>" + soft + "<end_of_image>\n\n");
    EXPECT_TRUE(g3.has_vision);
    vision_models::ProcessorConfig four;
    four.image_seq_len = 4;
    EXPECT_EQ(std::get<pi::Gemma3>(multimodal_processor_inputs(K::Gemma3, gemma3, four, {}, {}).values).full_image_sequence,
              "\n\n<start_of_image><image_soft_token><image_soft_token><image_soft_token><image_soft_token>"
              "<end_of_image>\n\n");
    // A bare text configuration has no vision part.
    const std::string text_only = source_file("gemma3/tests/gemma-3-1b-it.json");
    EXPECT_FALSE(std::get<pi::Gemma3>(multimodal_processor_inputs(K::Gemma3, text_only, {}, {}, {}).values).has_vision);

    const auto g3n = std::get<pi::Gemma3n>(multimodal_processor_inputs(K::Gemma3n, "not read", {}, {}, {}).values);
    EXPECT_EQ(g3n.image_seq_len, 256u);
    EXPECT_EQ(g3n.audio_seq_len, 188u);
    EXPECT_TRUE(g3n.supports_images && g3n.supports_audio);

    const auto g4 = std::get<pi::Gemma4>(multimodal_processor_inputs(K::Gemma4, config_of(K::Gemma4), {}, {}, {}).values);
    EXPECT_EQ(g4.audio_seq_len, 750u);
    EXPECT_EQ(g4.video_max_soft_tokens, 70u);
    EXPECT_EQ(g4.max_soft_tokens, g4.pooling_kernel_size * g4.pooling_kernel_size * g4.default_output_length);

    struct Ratio {
        std::optional<float> ratio;
        std::uint64_t downsample;
    };
    vision_models::ProcessorConfig llama4;
    for (const Ratio r : {Ratio{std::nullopt, 4}, Ratio{0.5f, 4}, Ratio{0.25f, 16}, Ratio{0.0f, std::uint64_t(-1)}}) {
        llama4.pixel_shuffle_ratio = r.ratio;
        const auto l4 = std::get<pi::Llama4>(multimodal_processor_inputs(K::Llama4, "", llama4, {}, {}).values);
        EXPECT_EQ(l4.downsample_ratio, r.downsample);
        EXPECT_EQ(l4.patch_size, 14u);
    }

    for (K q : {K::Qwen2VL, K::Qwen3VL, K::Qwen3_5MoE}) {
        EXPECT_EQ(std::get<pi::QwenVL>(multimodal_processor_inputs(q, "", {}, {}, 512).values).max_edge, 512u);
        EXPECT_EQ(std::get<pi::QwenVL>(multimodal_processor_inputs(q, "", {}, {}, {}).values).max_edge, std::nullopt);
    }

    const auto vox = std::get<pi::Voxtral>(multimodal_processor_inputs(K::Voxtral, config_of(K::Voxtral), {}, {}, {}).values);
    EXPECT_GT(vox.num_mel_bins, 0u);
    EXPECT_GT(vox.sampling_rate, 0u);
}

TEST_F(MultimodalLoaders, AMissingProcessorConfigurationOrEntryRefusesNamingIt) {
    vision_models::ProcessorConfig partial;
    partial.image_token = "[IMG]";
    partial.image_break_token = "[IMG_BREAK]";
    partial.image_end_token = "[IMG_END]";
    partial.patch_size = 14;
    struct Case {
        K kind;
        std::optional<vision_models::ProcessorConfig> processor;
        std::string named;
    };
    const Case cases[] = {
        {K::Idefics2, std::nullopt, "processor_config.json"},
        {K::Mistral3, std::nullopt, "processor_config.json"},
        {K::Mistral3, partial, "`spatial_merge_size` in processor_config.json"},
        {K::Llama4, std::nullopt, "processor_config.json"},
        {K::Phi4MM, partial, "`audio_compression_rate` in preprocessor_config.json"},
    };
    for (const Case& c : cases) {
        const std::string error = error_of([&] {
            (void)multimodal_arch_loader(c.kind)->input_processor(config_of(c.kind), c.processor, {}, std::nullopt);
        });
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
    partial.spatial_merge_size = 2;
    const auto m3 = std::get<pi::Mistral3>(multimodal_processor_inputs(K::Mistral3, "", partial, {}, {}).values);
    EXPECT_EQ(m3.image_break_token, "[IMG_BREAK]");
}

TEST_F(MultimodalLoaders, ModelsAndProcessorsComeFromTheirRegistrations) {
    struct Seen : MultimodalModel {};
    std::optional<bool> text_quantized;
    register_multimodal_model_constructor<vision_models::llama4::Llama4Config>(
        K::Llama4, [&](const vision_models::llama4::Llama4Config& c, velto_nimbrel_quant::ShardedWeights, LoadingMetadata,
                       AttentionImplementation) -> std::unique_ptr<MultimodalModel> {
            text_quantized = c.text_config.quantization_config.has_value();
            return std::make_unique<Seen>();
        });
    // Quantisation only at the top level reaches the text configuration.
    const std::string text = with_key(config_of(K::Llama4), "quantization_config",
                                      R"({"quant_method": "fp8", "weight_block_size": [128, 128]})");
    EXPECT_NE(multimodal_arch_loader(K::Llama4)->load_model(text, loader_tests::empty_weights(), {}, {}), nullptr);
    EXPECT_EQ(text_quantized, true);
    const std::string repr = multimodal_arch_loader(K::Llama4)->config_repr(text)->debug();
    // Shown at the top level and in the text configuration.
    std::size_t shown = 0;
    for (auto at = repr.find("\"Fp8\""); at != std::string::npos; at = repr.find("\"Fp8\"", at + 1)) ++shown;
    EXPECT_EQ(shown, 2u) << repr;
    register_multimodal_model_constructor<vision_models::llama4::Llama4Config>(K::Llama4, {});
    EXPECT_EQ(error_of([&] { (void)multimodal_arch_loader(K::Llama4)->load_model(text, loader_tests::empty_weights(), {}, {}); }),
              "The llama4 model is not available in this build.");

    std::optional<ProcessorInputs> seen;
    register_multimodal_processor_factory(K::Gemma3n, [&](const ProcessorInputs& in) {
        seen = in;
        return std::shared_ptr<const Processor>();
    });
    (void)multimodal_arch_loader(K::Gemma3n)->input_processor(config_of(K::Gemma3n), std::nullopt, {}, std::nullopt);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, K::Gemma3n);
    register_multimodal_processor_factory(K::Gemma3n, {});
}

TEST_F(MultimodalLoaders, VoxtralsTemplateRendersAlternatingTurns) {
    EXPECT_EQ(kVoxtralChatTemplate.size(), 477u);
    jinja::Environment env;
    env.add_function("raise_exception", [](const jinja::Arguments& args) -> jinja::Value {
        throw jinja::Error(jinja::ErrorKind::InvalidOperation, args.get(0).str());
    });
    const auto tpl = env.compile(*multimodal_arch_loader(K::Voxtral)->default_chat_template(""));
    const auto render = [&](std::string_view messages) {
        jinja::Value context = jinja::Value::dict();
        context.insert("messages", jinja::from_json_text(messages));
        context.insert("bos_token", "<s>");
        context.insert("eos_token", "</s>");
        return tpl.render(context);
    };
    EXPECT_EQ(render(R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"},
                         {"role": "user", "content": "again"}])"),
              "<s>[INST] hi [/INST]hello</s> [INST] again [/INST]");
    EXPECT_NE(error_of([&] { (void)render(R"([{"role": "system", "content": "s"}])"); })
                  .find("Conversation roles must alternate"),
              std::string::npos);
    EXPECT_NE(error_of([&] {
                  (void)render(R"([{"role": "user", "content": "a"}, {"role": "system", "content": "s"}])");
              }).find("Only user and assistant roles are supported!"),
              std::string::npos);
}

TEST_F(MultimodalLoaders, DetectionFromTheClassNameOrTheVoxtralMarker) {
    struct Case {
        std::string config;
        std::optional<K> kind;
        std::string error;
    };
    const std::string exactly_one = "Expected exactly one architecture in config";
    const Case cases[] = {
        {R"({"architectures": ["LlavaNextForConditionalGeneration"]})", K::LlavaNext, ""},
        {R"({"architectures": ["Gemma3ForCausalLM"]})", K::Gemma3, ""},
        {R"({"architectures": ["VoxtralForConditionalGeneration"]})", K::Voxtral, ""},
        {R"({"architectures": ["VoxtralRealtimeForConditionalGeneration"]})", K::Voxtral, ""},
        {R"({"dim": 3072, "multimodal": {"whisper_model_args": {}}})", K::Voxtral, ""},
        {R"({"architectures": ["LlavaForConditionalGeneration"], "multimodal": {}})", K::Llava, ""},
        {R"({"architectures": ["MiniCPMO"]})", K::MiniCpmO, ""},
        {R"({"architectures": ["Gemma3nForConditionalGeneration"]})", K::Gemma3n, ""},
        {R"({"dim": 3072, "multimodal": null})", std::nullopt, exactly_one},
        {R"({"dim": 3072})", std::nullopt, exactly_one},
        {R"({"architectures": []})", std::nullopt, exactly_one},
        {R"({"architectures": ["Gemma3ForCausalLM", "LlavaForConditionalGeneration"], "multimodal": 1})", std::nullopt,
         exactly_one},
        {R"({"architectures": ["LlamaForCausalLM"]})", std::nullopt,
         "Unsupported Hugging Face Transformers -CausalLM model class `LlamaForCausalLM`. Please raise an issue."},
        {R"({"architectures": ["MiniCPMOForConditionalGeneration"]})", std::nullopt,
         "Unsupported Hugging Face Transformers -CausalLM model class `MiniCPMOForConditionalGeneration`. Please raise "
         "an issue."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        if (c.kind) {
            EXPECT_EQ(AutoMultimodalLoader::get_loader(c.config), multimodal_arch_loader(*c.kind));
        } else {
            EXPECT_EQ(error_of([&] { (void)AutoMultimodalLoader::get_loader(c.config); }), c.error);
        }
    }
    EXPECT_THROW((void)AutoMultimodalLoader::get_loader(R"({"architectures": null})"), base::Error);
    EXPECT_THROW((void)AutoMultimodalLoader::get_loader(R"({"architectures": ["MiniCPMO"]} x)"), base::Error);
}

TEST_F(MultimodalLoaders, TheAutomaticLoaderForwardsAndEndsARefusedLoadWithTheDetectionError) {
    const auto automatic = multimodal_arch_loader(K::Auto);
    const std::string qwen2vl = config_of(K::Qwen2VL);
    EXPECT_FALSE(automatic->paged_attention_supported(qwen2vl));
    EXPECT_EQ(automatic->modalities(config_of(K::Phi4MM)).input, (std::vector<M>{M::Text, M::Vision, M::Audio}));
    EXPECT_EQ(automatic->default_chat_template(config_of(K::Voxtral)), std::string(kVoxtralChatTemplate));
    const std::string refused = R"({"architectures": ["BertModel"]})";
    const std::string detection =
        "Unsupported Hugging Face Transformers -CausalLM model class `BertModel`. Please raise an issue.";
    // The first question of a load fails with the detection error, as do the others that can.
    EXPECT_EQ(error_of([&] { (void)automatic->paged_attention_supported(refused); }), detection);
    EXPECT_EQ(error_of([&] { (void)automatic->prefix_cache_supported(refused); }), detection);
    EXPECT_EQ(error_of([&] { (void)automatic->load_model(refused, loader_tests::empty_weights(), {}, {}); }), detection);
    EXPECT_EQ(error_of([&] { (void)automatic->modalities(refused); }), detection);
    EXPECT_EQ(automatic->default_chat_template(refused), std::nullopt);
    EXPECT_FALSE(automatic->default_bos_eos(refused).bos);
    EXPECT_FALSE(automatic->unmapped_sub_models());
}

TEST_F(MultimodalLoaders, OneDetectionLinePerKind) {
    logging::Capture capture;
    const auto automatic = multimodal_arch_loader(K::Auto);
    for (int i = 0; i < 3; ++i) (void)automatic->prefix_cache_supported(R"({"architectures": ["Idefics3ForConditionalGeneration"]})");
    const auto entries = capture.entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message == "Automatic loader type determined to be `idefics3`"; }),
              1);
}

}  // namespace
}  // namespace velto_nimbrel_core
