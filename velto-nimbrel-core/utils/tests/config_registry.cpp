#include "velto-nimbrel-core/utils/tests/config_registry.hpp"

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/rope_scaling.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/config.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"

namespace config_cases {

namespace core = velto_nimbrel_core;

const std::vector<RecordEntry>& registry() {
    static const std::vector<RecordEntry> entries = {
        entry<core::layers::Activation>("Activation"),
        entry<core::layers::LayerActivation>("LayerActivation"),
        entry<velto_nimbrel_quant::QuantizationConfig>("QuantizationConfig"),
        entry<velto_nimbrel_quant::RawConfig>("RawConfig"),
        entry<core::pipeline::chat_template::ChatTemplate>("ChatTemplate"),
        entry<core::pipeline::chat_template::AddedTokensDecoder>("AddedTokensDecoder"),
        entry<core::utils::GenerationConfig>("GenerationConfig"),
        entry<core::models::qwen2::Config>("qwen2::Config"),
        entry<core::models::phi3::Config>("phi3::Config"),
        entry("PhiRopeScalingConfig", core::models::phi3::phi_rope_scaling_kind()),
        entry<core::vision_models::gemma3::Gemma3RopeScalingConfig>("Gemma3RopeScalingConfig"),
        entry<core::vision_models::gemma3n::Gemma3nConfig>("Gemma3nConfig"),
        entry<core::vision_models::gemma3n::Gemma3nTextConfig>("Gemma3nTextConfig"),
        entry<core::vision_models::gemma3n::Gemma3nVisionConfig>("Gemma3nVisionConfig"),
        entry<core::vision_models::gemma3n::Gemma3nAudioConfig>("Gemma3nAudioConfig"),
        entry<core::vision_models::gemma3n::IntermediateSize>("IntermediateSize"),
    };
    return entries;
}

const RecordEntry* find_record(std::string_view name) {
    for (const auto& e : registry())
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace config_cases
