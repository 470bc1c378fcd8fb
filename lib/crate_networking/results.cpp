#include "lib/crate_networking/results.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<EnhancedPrompt>& json_description(const EnhancedPrompt*) {
    static const json::Record<EnhancedPrompt> r("EnhancedPrompt", {
        json::field("seed_prompt", &EnhancedPrompt::seed_prompt),
        json::field("enhanced_prompt", &EnhancedPrompt::enhanced_prompt),
        json::field("duration", &EnhancedPrompt::duration),
    });
    return r;
}

std::string serialize_enhanced_prompt(const EnhancedPrompt& prompt) {
    return json::write(json::kind<EnhancedPrompt>(), prompt);
}

std::string serialize_string_result(std::string_view text) { return json::quote(text); }

const json::Enum<GenerationStatus>& json_description(const GenerationStatus*) {
    static const json::Enum<GenerationStatus> e("GenerationStatus", {
        {GenerationStatus::Idle, {"idle"}},
        {GenerationStatus::Generating, {"generating"}},
        {GenerationStatus::Completed, {"completed"}},
        {GenerationStatus::Error, {"error"}},
    });
    return e;
}

const json::Enum<PromptEnhancerStatus>& json_description(const PromptEnhancerStatus*) {
    static const json::Enum<PromptEnhancerStatus> e("PromptEnhancerStatus", {
        {PromptEnhancerStatus::Unloaded, {"unloaded"}},
        {PromptEnhancerStatus::Loading, {"loading"}},
        {PromptEnhancerStatus::Ready, {"ready"}},
        {PromptEnhancerStatus::Error, {"error"}},
    });
    return e;
}

}  // namespace crate_networking
