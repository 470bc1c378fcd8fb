#pragma once
// Command results that do not come from the backend, and the status names
// that the generation and prompt-enhancer records write.

#include "lib/crate_networking/json_fwd.hpp"

#include <string>
#include <string_view>

namespace crate_networking {

// The result of a prompt enhancement.
struct EnhancedPrompt {
    std::string seed_prompt;
    std::string enhanced_prompt;
    std::string duration;
};

const json::Record<EnhancedPrompt>& json_description(const EnhancedPrompt*);

std::string serialize_enhanced_prompt(const EnhancedPrompt& prompt);
// A command result that is one text: that text as one JSON string.
std::string serialize_string_result(std::string_view text);

// "idle", "generating", "completed", "error".
enum class GenerationStatus { Idle, Generating, Completed, Error };
// "unloaded", "loading", "ready", "error".
enum class PromptEnhancerStatus { Unloaded, Loading, Ready, Error };

const json::Enum<GenerationStatus>& json_description(const GenerationStatus*);
const json::Enum<PromptEnhancerStatus>& json_description(const PromptEnhancerStatus*);

}  // namespace crate_networking
