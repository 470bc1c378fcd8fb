#include "velto-nimbrel-core/utils/tests/config_registry.hpp"

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/rope_scaling.hpp"
#include "velto-nimbrel-core/embedding_models/embedding_gemma/config.hpp"
#include "velto-nimbrel-core/embedding_models/qwen3_embedding/config.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-core/models/deepseek3/config.hpp"
#include "velto-nimbrel-core/models/gemma/config.hpp"
#include "velto-nimbrel-core/models/gemma2/config.hpp"
#include "velto-nimbrel-core/models/glm4/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe/config.hpp"
#include "velto-nimbrel-core/models/gpt_oss/config.hpp"
#include "velto-nimbrel-core/models/granite/config.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"
#include "velto-nimbrel-core/models/mistral/config.hpp"
#include "velto-nimbrel-core/models/mixtral/config.hpp"
#include "velto-nimbrel-core/models/phi2/config.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"
#include "velto-nimbrel-core/models/smollm3/config.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"
#include "velto-nimbrel-core/vision_models/phi4/config.hpp"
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
        entry<core::models::qwen3::Config>("qwen3::Config"),
        entry<core::embedding_models::qwen3_embedding::Config>("qwen3_embedding::Config"),
        entry<core::models::qwen3_moe::Config>("qwen3_moe::Config"),
        entry<core::models::gemma::Config>("gemma::Config"),
        entry<core::embedding_models::embedding_gemma::EmbeddingGemmaConfig>("EmbeddingGemmaConfig"),
        entry<core::models::glm4_moe::Glm4MoeConfig>("Glm4MoeConfig"),
        entry<core::models::glm4::Config>("glm4::Config"),
        entry<core::models::mistral::Config>("mistral::Config"),
        entry<core::models::mistral::MistralRopeParameters>("MistralRopeParameters"),
        entry<core::models::mixtral::Config>("mixtral::Config"),
        entry<core::models::starcoder2::Config>("starcoder2::Config"),
        entry<core::models::smollm3::Config>("smollm3::Config"),
        entry<core::models::smollm3::SmolLm3RopeConfig>("SmolLm3RopeConfig"),
        entry<core::models::phi2::Config>("phi2::Config"),
        entry<core::models::phi3_5_moe::Config>("phi3_5_moe::Config"),
        entry<core::models::gemma2::Config>("gemma2::Config"),
        entry<core::models::gpt_oss::Config>("gpt_oss::Config"),
        entry<core::models::gpt_oss::RopeScaling>("gpt_oss::RopeScaling"),
        entry<core::models::llama::Config>("llama::Config"),
        entry<core::models::llama::Llama3RopeConfig>("Llama3RopeConfig"),
        entry("DeepSeekV2RopeScaling", core::models::deepseek2::deepseek_rope_scaling_kind()),
        entry<core::models::deepseek2::DeepSeekV2TopkMethod>("DeepSeekV2TopkMethod"),
        entry<core::models::deepseek3::DeepSeekV3TopkMethod>("DeepSeekV3TopkMethod"),
        entry<core::models::granite::GraniteRopeType>("GraniteRopeType"),
        entry<core::vision_models::phi4::Phi4MMRopeType>("Phi4MMRopeType"),
        entry<core::layers::RopeScalingKind>("RopeScalingKind"),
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
