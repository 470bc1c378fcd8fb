#include "velto-nimbrel-core/utils/tests/config_registry.hpp"

#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/rope_scaling.hpp"
#include "velto-nimbrel-core/diffusion_models/clip/config.hpp"
#include "velto-nimbrel-core/embedding_models/sentence_transformers/config.hpp"
#include "velto-nimbrel-core/lora/config.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/speech_models/dia/config.hpp"
#include "velto-nimbrel-core/tools/called_function.hpp"
#include "velto-nimbrel-core/utils/auto_config.hpp"
#include "velto-nimbrel-core/utils/tekken.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"
#include "velto-nimbrel-core/embedding_models/embedding_gemma/config.hpp"
#include "velto-nimbrel-core/embedding_models/qwen3_embedding/config.hpp"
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
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/models/smollm3/config.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"
#include "velto-nimbrel-core/vision_models/phi4/config.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"
#include "velto-nimbrel-core/vision_models/gemma3/config.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics2/config.hpp"
#include "velto-nimbrel-core/vision_models/idefics3/config.hpp"
#include "velto-nimbrel-core/vision_models/llama4/config.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"
#include "velto-nimbrel-core/vision_models/minicpmo/config.hpp"
#include "velto-nimbrel-core/vision_models/mistral3/config.hpp"
#include "velto-nimbrel-core/vision_models/mllama/config.hpp"
#include "velto-nimbrel-core/vision_models/phi3/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen2_5_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen2vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5_moe/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_vl_moe/config.hpp"
#include "velto-nimbrel-core/vision_models/voxtral/config.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"
#include "velto-nimbrel-core/vision_models/processor_config.hpp"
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
        entry<core::lora::LoraConfig>("LoraConfig"),
        entry<core::lora::Ordering>("Ordering"),
        entry<core::embedding_models::sentence_transformers::Pooling>("Pooling"),
        entry<core::embedding_models::sentence_transformers::Dense>("Dense"),
        entry_fn("modules.json", json::list(json::kind<core::embedding_models::sentence_transformers::EmbeddingModule>()),
                 [](std::string_view text) { return core::embedding_models::sentence_transformers::read_modules(text); }),
        entry<core::speech_models::dia::DiaConfig>("DiaConfig"),
        entry<core::speech_models::dia::ModelConfig>("dia::ModelConfig"),
        entry<core::speech_models::dia::EncoderConfig>("dia::EncoderConfig"),
        entry<core::speech_models::dia::DecoderConfig>("dia::DecoderConfig"),
        entry<core::speech_models::dia::DataConfig>("dia::DataConfig"),
        entry<core::diffusion_models::clip::ClipConfig>("ClipConfig"),
        entry<core::diffusion_models::clip::ClipTextConfig>("ClipTextConfig"),
        entry<core::utils::AutoConfig>("AutoConfig"),
        entry<core::utils::WorkerTransferData>("WorkerTransferData"),
        entry<core::utils::TekkenTokenizer>("TekkenTokenizer"),
        entry<core::utils::TekkenConfig>("TekkenConfig"),
        entry<core::utils::TekkenVocabEntry>("TekkenVocabEntry"),
        entry<core::utils::TekkenSpecialToken>("TekkenSpecialToken"),
        entry_fn("parse_single_tool_call", json::kind<core::tools::CalledFunctionParameters>(), core::tools::parse_single_tool_call),
        entry_fn("parse_tool_call_list", json::list(json::kind<core::tools::CalledFunctionParameters>()), core::tools::parse_tool_call_list),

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
        entry<core::models::deepseek3::ScoringFunc>("ScoringFunc"),
        entry<core::models::deepseek2::DeepSeekV2ScoringFunc>("DeepSeekV2ScoringFunc"),
        entry<core::models::deepseek2::DeepSeekV2Config>("DeepSeekV2Config"),
        entry<core::models::deepseek3::DeepSeekV3Config>("DeepSeekV3Config"),
        entry<core::models::glm4_moe_lite::Glm4MoeLiteConfig>("Glm4MoeLiteConfig"),
        entry<core::models::qwen3_next::Config>("qwen3_next::Config"),
        entry<core::models::granite::GraniteRopeType>("GraniteRopeType"),
        entry("layer_types", json::list(json::kind<core::models::granite::GraniteLayerType>())),
        entry<core::models::granite::GraniteRopeConfig>("GraniteRopeConfig"),
        entry<core::models::granite::Config>("granite::Config"),
        entry<core::vision_models::phi4::Phi4MMRopeType>("Phi4MMRopeType"),
        entry<core::vision_models::phi4::Phi4MMConfig>("Phi4MMConfig"),
        entry<core::vision_models::phi4::Phi4MMRopeScalingConfig>("Phi4MMRopeScalingConfig"),
        entry<core::vision_models::phi4::Phi4MMEmbdLayerConfig>("Phi4MMEmbdLayerConfig"),
        entry<core::vision_models::phi4::Phi4MMImageEmbedConfig>("Phi4MMImageEmbedConfig"),
        entry<core::vision_models::phi4::Phi4MMAudioEmbedConfig>("Phi4MMAudioEmbedConfig"),
        entry<core::vision_models::phi4::Phi4MMImgProcessorConfig>("Phi4MMImgProcessorConfig"),
        entry<core::vision_models::phi4::StaticLoraConfig>("StaticLoraConfig"),
        entry<core::vision_models::phi4::Phi4MMAudioConfig>("Phi4MMAudioConfig"),
        entry<core::vision_models::phi4::ConformerEncoderConfig>("ConformerEncoderConfig"),
        entry<core::vision_models::phi4::EncoderEmbeddingConfig>("EncoderEmbeddingConfig"),
        entry<core::vision_models::phi4::NemoConvConfig>("NemoConvConfig"),
        entry<core::vision_models::phi4::RelativeAttentionBiasArgs>("RelativeAttentionBiasArgs"),
        entry<core::layers::RopeScalingKind>("RopeScalingKind"),
        entry("PhiRopeScalingConfig", core::models::phi3::phi_rope_scaling_kind()),
        entry<core::vision_models::gemma3::Gemma3TextConfig>("Gemma3TextConfig"),
        entry<core::vision_models::gemma3::SiglipVisionConfig>("SiglipVisionConfig"),
        entry<core::vision_models::gemma4::Gemma4Config>("Gemma4Config"),
        entry<core::vision_models::gemma4::Gemma4TextConfig>("Gemma4TextConfig"),
        entry<core::vision_models::gemma4::Gemma4VisionConfig>("Gemma4VisionConfig"),
        entry<core::vision_models::gemma4::Gemma4AudioConfig>("Gemma4AudioConfig"),
        entry<core::vision_models::gemma4::Gemma4RopeParameters>("Gemma4RopeParameters"),
        entry<core::vision_models::gemma4::Gemma4RopeLayerParams>("Gemma4RopeLayerParams"),
        entry<core::vision_models::idefics2::Config>("idefics2::Config"),
        entry<core::vision_models::idefics2::TextConfig>("idefics2::TextConfig"),
        entry<core::vision_models::idefics2::VisionConfig>("idefics2::VisionConfig"),
        entry<core::vision_models::idefics2::PerceiverConfig>("PerceiverConfig"),
        entry<core::vision_models::idefics3::Idefics3Config>("Idefics3Config"),
        entry<core::vision_models::idefics3::Idefics3VisionConfig>("Idefics3VisionConfig"),
        entry<core::vision_models::mllama::MLlamaConfig>("MLlamaConfig"),
        entry<core::vision_models::mllama::MLlamaTextConfig>("MLlamaTextConfig"),
        entry<core::vision_models::mllama::MLlamaVisionConfig>("MLlamaVisionConfig"),
        entry<core::vision_models::mllama::MLlamaRopeScaling>("MLlamaRopeScaling"),
        entry<core::vision_models::llama4::Llama4Config>("Llama4Config"),
        entry<core::vision_models::llama4::TextConfig>("llama4::TextConfig"),
        entry<core::vision_models::llama4::VisionConfig>("llama4::VisionConfig"),
        entry<core::vision_models::qwen3_vl::Config>("qwen3_vl::Config"),
        entry<core::vision_models::qwen3_vl::TextConfig>("qwen3_vl::TextConfig"),
        entry<core::vision_models::qwen3_vl::VisionConfig>("qwen3_vl::VisionConfig"),
        entry<core::vision_models::qwen3_vl::MRopeScaling>("qwen3_vl::MRopeScaling"),
        entry<core::vision_models::qwen3_vl_moe::Config>("qwen3_vl_moe::Config"),
        entry<core::vision_models::qwen3_vl_moe::TextConfig>("qwen3_vl_moe::TextConfig"),
        entry<core::vision_models::qwen3_5::Config>("qwen3_5::Config"),
        entry<core::vision_models::qwen3_5::TextConfig>("qwen3_5::TextConfig"),
        entry<core::vision_models::qwen3_5::RopeParameters>("qwen3_5::RopeParameters"),
        entry<core::vision_models::qwen3_5_moe::Config>("qwen3_5_moe::Config"),
        entry<core::vision_models::qwen3_5_moe::TextConfig>("qwen3_5_moe::TextConfig"),
        entry<core::vision_models::qwen2vl::Config>("qwen2vl::Config"),
        entry<core::vision_models::qwen2vl::VisionConfig>("qwen2vl::VisionConfig"),
        entry<core::vision_models::qwen2_5_vl::Config>("qwen2_5_vl::Config"),
        entry<core::vision_models::qwen2_5_vl::VisionConfig>("qwen2_5_vl::VisionConfig"),
        entry<core::vision_models::llava::Config>("llava::Config"),
        entry<core::vision_models::llava::LLaVATextConfig>("LLaVATextConfig"),
        entry<core::vision_models::llava::LLaVAVisionConfig>("LLaVAVisionConfig"),
        entry<core::vision_models::phi3::Config>("phi3v::Config"),
        entry<core::vision_models::phi3::ImageProcessorConfig>("ImageProcessorConfig"),
        entry<core::vision_models::phi3::EmbedLayerConfig>("EmbedLayerConfig"),
        entry<core::vision_models::mistral3::Mistral3Config>("Mistral3Config"),
        entry<core::vision_models::mistral3::Mistral3VisionConfig>("Mistral3VisionConfig"),
        entry<core::vision_models::minicpmo::MiniCpmOConfig>("MiniCpmOConfig"),
        entry<core::vision_models::voxtral::VoxtralConfig>("VoxtralConfig"),
        entry<core::vision_models::voxtral::WhisperEncoderArgs>("WhisperEncoderArgs"),
        entry<core::vision_models::voxtral::AudioEncodingArgs>("AudioEncodingArgs"),
        entry<core::vision_models::voxtral::WhisperModelArgs>("WhisperModelArgs"),
        entry<core::vision_models::voxtral::DownsampleArgs>("DownsampleArgs"),
        entry<core::vision_models::voxtral::VoxtralMultimodalConfig>("VoxtralMultimodalConfig"),
        entry<core::vision_models::PreProcessorConfig>("PreProcessorConfig"),
        entry<core::vision_models::ProcessorConfig>("ProcessorConfig"),
        entry("Gemma3Config", core::vision_models::gemma3::gemma3_config_kind()),
        entry_fn("try_synthesize_preprocessor_config", json::kind<core::vision_models::PreProcessorConfig>(),
                 [](std::string_view text) { return core::vision_models::try_synthesize_preprocessor_config(text); }),
        entry<core::vision_models::gemma3::Gemma3RopeScalingConfig>("Gemma3RopeScalingConfig"),
        entry<core::vision_models::gemma3::Gemma3RopeType>("Gemma3RopeType"),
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
