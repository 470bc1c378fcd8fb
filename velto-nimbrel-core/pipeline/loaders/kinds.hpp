#pragma once
// The text architectures a text model may be loaded as, with the names used
// in model selections and log lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto_nimbrel_core {

enum class NormalLoaderKind : std::uint8_t {
    Mistral = 0,
    Gemma = 1,
    Mixtral = 2,
    Llama = 3,
    Phi2 = 4,
    Phi3 = 5,
    Qwen2 = 6,
    Gemma2 = 7,
    Starcoder2 = 8,
    Phi3_5MoE = 9,
    DeepSeekV2 = 10,
    DeepSeekV3 = 11,
    Qwen3 = 12,
    GLM4 = 13,
    GLM4MoeLite = 14,
    GLM4Moe = 15,
    Qwen3Moe = 16,
    SmolLm3 = 17,
    GraniteMoeHybrid = 18,
    GptOss = 19,
    Qwen3Next = 20,
};
inline constexpr std::size_t kNormalLoaderKinds = 21;

// "mistral", ..., "phi3.5moe", ..., "qwen3next".
std::string_view normal_loader_kind_name(NormalLoaderKind kind);
// The kind of a name; none for another text.
std::optional<NormalLoaderKind> normal_loader_kind_from_name(std::string_view name);
// The kind of a Hugging Face causal-LM class name (exact match); throws
// base::Error "Unsupported Hugging Face Transformers -CausalLM model class `X`. Please raise an issue.".
NormalLoaderKind normal_loader_kind_from_causal_lm_class(std::string_view class_name);

}  // namespace velto_nimbrel_core
