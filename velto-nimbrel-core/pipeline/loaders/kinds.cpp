#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"

#include "platform/base/error.hpp"

#include <array>

namespace velto_nimbrel_core {
namespace {

struct KindRow {
    std::string_view name;
    std::string_view causal_lm_class;
};

// In `NormalLoaderKind` order.
constexpr std::array<KindRow, kNormalLoaderKinds> kKinds = {{
    {"mistral", "MistralForCausalLM"},
    {"gemma", "GemmaForCausalLM"},
    {"mixtral", "MixtralForCausalLM"},
    {"llama", "LlamaForCausalLM"},
    {"phi2", "PhiForCausalLM"},
    {"phi3", "Phi3ForCausalLM"},
    {"qwen2", "Qwen2ForCausalLM"},
    {"gemma2", "Gemma2ForCausalLM"},
    {"starcoder2", "Starcoder2ForCausalLM"},
    {"phi3.5moe", "PhiMoEForCausalLM"},
    {"deepseekv2", "DeepseekV2ForCausalLM"},
    {"deepseekv3", "DeepseekV3ForCausalLM"},
    {"qwen3", "Qwen3ForCausalLM"},
    {"glm4", "Glm4ForCausalLM"},
    {"glm4moelite", "Glm4MoeLiteForCausalLM"},
    {"glm4moe", "Glm4MoeForCausalLM"},
    {"qwen3moe", "Qwen3MoeForCausalLM"},
    {"smollm3", "SmolLM3ForCausalLM"},
    {"granitemoehybrid", "GraniteMoeHybridForCausalLM"},
    {"gpt_oss", "GptOssForCausalLM"},
    {"qwen3next", "Qwen3NextForCausalLM"},
}};

}  // namespace

std::string_view normal_loader_kind_name(NormalLoaderKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= kKinds.size()) base::panicf("text loader kind {} out of range", i);
    return kKinds[i].name;
}

std::optional<NormalLoaderKind> normal_loader_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].name == name) return static_cast<NormalLoaderKind>(i);
    return std::nullopt;
}

NormalLoaderKind normal_loader_kind_from_causal_lm_class(std::string_view class_name) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].causal_lm_class == class_name) return static_cast<NormalLoaderKind>(i);
    base::fail("Unsupported Hugging Face Transformers -CausalLM model class `{}`. Please raise an issue.", class_name);
}

}  // namespace velto_nimbrel_core
