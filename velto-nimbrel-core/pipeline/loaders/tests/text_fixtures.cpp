#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-core/models/deepseek3/config.hpp"
#include "velto-nimbrel-core/models/gemma/config.hpp"
#include "velto-nimbrel-core/models/gemma2/config.hpp"
#include "velto-nimbrel-core/models/glm4/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe_lite/config.hpp"
#include "velto-nimbrel-core/models/gpt_oss/config.hpp"
#include "velto-nimbrel-core/models/granite/config.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"
#include "velto-nimbrel-core/models/mistral/config.hpp"
#include "velto-nimbrel-core/models/mixtral/config.hpp"
#include "velto-nimbrel-core/models/phi2/config.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/models/smollm3/config.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"

#include <array>
#include <atomic>
#include <filesystem>

namespace velto_nimbrel_core::loader_tests {
namespace {

namespace m = models;

constexpr std::string_view kMistral = R"({
  "architectures": ["MistralForCausalLM"], "vocab_size": 32000, "hidden_size": 64, "intermediate_size": 128,
  "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "hidden_act": "silu",
  "max_position_embeddings": 4096, "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "sliding_window": 4096,
  "tie_word_embeddings": false
})";

// Relative to the source tree; empty for the inline Mistral text.
constexpr std::array<std::string_view, kNormalLoaderKinds> kFiles = {
    "",
    "models/gemma/tests/gemma-2b.json",
    "models/mixtral/tests/mixtral-8x7b.json",
    "models/llama/tests/llama-3.2-1b-instruct.json",
    "models/phi2/tests/phi-2.json",
    "models/phi3/tests/phi-3.5-mini-instruct.json",
    "models/qwen2/tests/qwen2.5-1.5b-instruct.json",
    "models/gemma2/tests/gemma-2-2b-it.json",
    "models/starcoder2/tests/starcoder2-3b.json",
    "models/phi3_5_moe/tests/phi-3.5-moe-instruct.json",
    "models/deepseek2/tests/deepseek-v2-lite.json",
    "models/deepseek3/tests/deepseek-v3.json",
    "models/qwen3/tests/qwen3-0.6b.json",
    "models/glm4/tests/glm-4-9b-0414.json",
    "models/glm4_moe_lite/tests/glm-4.7-flash.json",
    "models/glm4_moe/tests/glm-4.5-air.json",
    "models/qwen3_moe/tests/qwen3-30b-a3b.json",
    "models/smollm3/tests/smollm3-3b.json",
    "models/granite/tests/granite-4.0-h-tiny.json",
    "models/gpt_oss/tests/gpt-oss-20b.json",
    "models/qwen3_next/tests/qwen3-next-80b-a3b-instruct.json",
};

std::atomic<std::size_t> g_calls{0};

template <class Config>
void register_for(NormalLoaderKind kind, bool fail) {
    TextModelConstructors<Config> c;
    auto finish = [kind, fail](ConstructorCall call) -> std::unique_ptr<TextModel> {
        ++g_calls;
        if (fail) base::fail("constructor failed");
        call.record_kind = kind;
        return std::make_unique<RecordedModel>(std::move(call));
    };
    c.plain = [finish](const Config&, velto_nimbrel_quant::ShardedWeights w, LoadingMetadata md,
                       AttentionImplementation a) {
        return finish({{}, "plain", {w.prefix()}, a, md.loading_isq});
    };
    c.split = [finish](const Config&, velto_nimbrel_quant::ShardedWeights model,
                       velto_nimbrel_quant::ShardedWeights lm_head, LoadingMetadata md, AttentionImplementation a) {
        return finish({{}, "split", {model.prefix(), lm_head.prefix()}, a, md.loading_isq});
    };
    c.xlora = [finish](const Config&, velto_nimbrel_quant::ShardedWeights w, XLoraInputs, LoadingMetadata md) {
        return finish({{}, "xlora", {w.prefix()}, AttentionImplementation::Eager, md.loading_isq});
    };
    register_text_model_constructors<Config>(std::move(c));
}

template <class Config>
void clear_for() {
    register_text_model_constructors<Config>({});
}

template <class F>
void for_each_record(F&& f) {
    f.template operator()<m::mistral::Config>(NormalLoaderKind::Mistral);
    f.template operator()<m::gemma::Config>(NormalLoaderKind::Gemma);
    f.template operator()<m::mixtral::Config>(NormalLoaderKind::Mixtral);
    f.template operator()<m::llama::Config>(NormalLoaderKind::Llama);
    f.template operator()<m::phi2::Config>(NormalLoaderKind::Phi2);
    f.template operator()<m::phi3::Config>(NormalLoaderKind::Phi3);
    f.template operator()<m::qwen2::Config>(NormalLoaderKind::Qwen2);
    f.template operator()<m::gemma2::Config>(NormalLoaderKind::Gemma2);
    f.template operator()<m::starcoder2::Config>(NormalLoaderKind::Starcoder2);
    f.template operator()<m::phi3_5_moe::Config>(NormalLoaderKind::Phi3_5MoE);
    f.template operator()<m::deepseek2::DeepSeekV2Config>(NormalLoaderKind::DeepSeekV2);
    f.template operator()<m::deepseek3::DeepSeekV3Config>(NormalLoaderKind::DeepSeekV3);
    f.template operator()<m::qwen3::Config>(NormalLoaderKind::Qwen3);
    f.template operator()<m::glm4::Config>(NormalLoaderKind::GLM4);
    f.template operator()<m::glm4_moe_lite::Glm4MoeLiteConfig>(NormalLoaderKind::GLM4MoeLite);
    f.template operator()<m::glm4_moe::Glm4MoeConfig>(NormalLoaderKind::GLM4Moe);
    f.template operator()<m::qwen3_moe::Config>(NormalLoaderKind::Qwen3Moe);
    f.template operator()<m::smollm3::Config>(NormalLoaderKind::SmolLm3);
    f.template operator()<m::granite::Config>(NormalLoaderKind::GraniteMoeHybrid);
    f.template operator()<m::gpt_oss::Config>(NormalLoaderKind::GptOss);
    f.template operator()<m::qwen3_next::Config>(NormalLoaderKind::Qwen3Next);
}

class FakeEstimates final : public TextArchEstimates {
public:
    explicit FakeEstimates(std::size_t layers) : layers_(layers) {}
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return {}; }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return {}; }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        return 0;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        return std::vector<std::size_t>(layers_, 0);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { return layers_; }
    // Reads the text as JSON, so that a malformed configuration fails here.
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        (void)json::parse(config);
        return std::make_unique<ModelShape>(ModelShapeRecord{.sliding_window = std::nullopt, .latent_kv_dims = std::nullopt, .max_seq_len = 4096, .num_layers = layers_,
                                                             .hidden_size = 64, .kv_head_count = 4,
                                                             .attn_head_count = 4, .key_width = 16,
                                                             .value_width = 16});
    }

private:
    std::size_t layers_;
};

}  // namespace

std::string text_config(NormalLoaderKind kind) {
    const std::string_view file = kFiles[static_cast<std::size_t>(kind)];
    if (file.empty()) return std::string(kMistral);
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core" / file);
}

void register_recording_constructors(bool fail) {
    g_calls = 0;
    for_each_record([fail]<class Config>(NormalLoaderKind kind) { register_for<Config>(kind, fail); });
}

void clear_constructors() {
    for_each_record([]<class Config>(NormalLoaderKind) { clear_for<Config>(); });
}

std::size_t recorded_calls() { return g_calls; }

std::shared_ptr<const TextArchEstimates> fake_estimates(std::size_t layers) {
    return std::make_shared<FakeEstimates>(layers);
}

velto_nimbrel_quant::ShardedWeights empty_weights() {
    return velto_nimbrel_quant::ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(
                                                   std::map<std::string, tensor::Tensor, std::less<>>{}),
                                               tensor::DType::F32, tensor::Device::cpu());
}

}  // namespace velto_nimbrel_core::loader_tests
