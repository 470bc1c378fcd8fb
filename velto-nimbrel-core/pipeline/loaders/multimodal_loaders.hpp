#pragma once
// The multimodal-architecture loaders (one per `MultimodalLoaderKind`), the
// automatic loader that finds the kind in the configuration at every call,
// and the values each architecture's request processor is built from.
//
//   install_multimodal_arch_loaders();    // fills the table of multimodal_arch_loader
//   auto arch = multimodal_arch_loader(MultimodalLoaderKind::Gemma3n);
//   auto processor = arch->input_processor(config, processor_config, preprocessor_config, max_edge);

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/vision_models/llava/config.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velto_nimbrel_core {

// Puts the 20 architecture loaders and the automatic loader into the table,
// with the models and request processors built here.
void install_multimodal_arch_loaders();
// The Gemma 3n model constructor and request processor.
void install_gemma3n_multimodal();

// The kind of a Hugging Face class name (exact match); throws base::Error
// "Unsupported Hugging Face Transformers -CausalLM model class `X`. Please raise an issue.".
MultimodalLoaderKind multimodal_loader_kind_from_class_name(std::string_view class_name);

// What each architecture's request processor keeps.
namespace processor_inputs {
struct Llava {  // llava and llava_next: a copy of the record and the "<image>" split pattern
    vision_models::llava::Config config;
    velto_nimbrel_quant::Pattern split;
};
struct Phi3V {
    velto_nimbrel_quant::Pattern split;  // "<\|image_\d+\|>"
};
struct Phi4MM {
    std::uint64_t audio_compression_rate = 0;
    std::uint64_t audio_downsample_rate = 0;
    std::uint64_t audio_feat_stride = 0;
};
struct Idefics2 {
    vision_models::ProcessorConfig processor;
    vision_models::PreProcessorConfig preprocessor;
    std::optional<std::uint32_t> max_edge;
    std::string fake_image_token;
    std::string image_token;
};
struct Idefics3 {
    vision_models::ProcessorConfig processor;
    std::optional<std::uint32_t> max_edge;
};
struct MiniCpmO {
    vision_models::PreProcessorConfig preprocessor;
};
struct MLlama {};
struct QwenVL {  // qwen2vl, qwen2_5vl and the Qwen3 generation
    std::optional<std::uint32_t> max_edge;
};
struct Gemma3 {
    std::string full_image_sequence;
    bool has_vision = false;
};
struct Gemma3n {
    std::uint64_t image_seq_len = 256;
    std::uint64_t audio_seq_len = 188;
    bool supports_images = true;
    bool supports_audio = true;
};
struct Gemma4 {
    std::uint64_t patch_size = 0;
    std::uint64_t pooling_kernel_size = 0;
    std::uint64_t default_output_length = 0;
    std::uint64_t max_soft_tokens = 0;  // pooling_kernel_size² × default_output_length
    std::uint64_t audio_seq_len = 750;
    std::uint64_t video_max_soft_tokens = 70;
    bool supports_images = true;
    bool supports_audio = false;
};
struct Mistral3 {
    std::string image_token;
    std::string image_break_token;
    std::string image_end_token;
    std::uint64_t patch_size = 0;
    std::uint64_t spatial_merge_size = 0;
};
struct Llama4 {
    std::uint64_t patch_size = 14;
    std::uint64_t downsample_ratio = 4;
};
struct Voxtral {
    std::uint64_t num_mel_bins = 0;
    std::uint64_t hop_length = 0;
    std::uint64_t window_size = 0;
    std::uint32_t sampling_rate = 0;
    float frame_rate = 0;
    float global_log_mel_max = 0;
};
}  // namespace processor_inputs

struct ProcessorInputs {
    MultimodalLoaderKind kind;
    std::variant<processor_inputs::Llava, processor_inputs::Phi3V, processor_inputs::Phi4MM, processor_inputs::Idefics2,
                 processor_inputs::Idefics3, processor_inputs::MiniCpmO, processor_inputs::MLlama,
                 processor_inputs::QwenVL, processor_inputs::Gemma3, processor_inputs::Gemma3n,
                 processor_inputs::Gemma4, processor_inputs::Mistral3, processor_inputs::Llama4,
                 processor_inputs::Voxtral>
        values;
};

// The values `input_processor` builds the architecture's processor from;
// throws base::Error naming a missing processor configuration or entry.
ProcessorInputs multimodal_processor_inputs(MultimodalLoaderKind kind, std::string_view config,
                                            std::optional<vision_models::ProcessorConfig> processor,
                                            vision_models::PreProcessorConfig preprocessor,
                                            std::optional<std::uint32_t> max_edge);

// The processors, models and estimates the architectures register; a kind
// without one refuses that question.
using ProcessorFactory = std::function<std::shared_ptr<const Processor>(const ProcessorInputs&)>;
void register_multimodal_processor_factory(MultimodalLoaderKind kind, ProcessorFactory factory);

// `Config` is the architecture's configuration record (after Llama 4's
// clean-up: the text configuration inherits the top-level quantisation).
template <class Config>
using MultimodalModelConstructor = std::function<std::unique_ptr<MultimodalModel>(
    const Config& config, velto_nimbrel_quant::ShardedWeights weights, LoadingMetadata metadata,
    AttentionImplementation attention)>;
template <class Config>
void register_multimodal_model_constructor(MultimodalLoaderKind kind, MultimodalModelConstructor<Config> constructor);

class MultimodalArchEstimates : public IsqLayerPatterns, public DeviceMappedModelLoader {};
void register_multimodal_arch_estimates(MultimodalLoaderKind kind,
                                        std::shared_ptr<const MultimodalArchEstimates> estimates);

// Voxtral's built-in chat template.
extern const std::string_view kVoxtralChatTemplate;

class AutoMultimodalLoader final : public MultimodalArchLoader {
public:
    // Throws the reader's error, "Expected exactly one architecture in config"
    // or the unsupported-class error; a Mistral-layout configuration with a
    // "multimodal" key and no architectures is Voxtral. Logs the kind once.
    static std::shared_ptr<const MultimodalArchLoader> get_loader(std::string_view config);

    IsqPatterns immediate_isq_patterns(std::string_view config) const override;
    IsqPatterns immediate_isq_patterns_moqe(std::string_view config) const override;
    IsqPatterns isq_layer_patterns(std::string_view config) const override;
    IsqPatterns isq_layer_patterns_moqe(std::string_view config) const override;
    std::size_t unmapped_peak_activation_elems(std::string_view config,
                                               const device_map::AutoDeviceMapParams& params) const override;
    std::size_t mapped_peak_activation_elems(std::string_view config,
                                             const device_map::AutoDeviceMapParams& params) const override;
    std::size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                      const std::optional<MatformerChoice>& matformer) const override;
    std::vector<std::size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                                const std::optional<MatformerChoice>& matformer) const override;
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view config) const override;
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override;

    std::unique_ptr<MultimodalModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                LoadingMetadata metadata, AttentionImplementation attention) const override;
    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override;
    // A refused configuration throws the detection error here too, so that
    // the load ends with it.
    std::shared_ptr<const Processor> input_processor(std::string_view config,
                                                     std::optional<vision_models::ProcessorConfig> processor,
                                                     vision_models::PreProcessorConfig preprocessor,
                                                     std::optional<std::uint32_t> max_edge) const override;
    bool paged_attention_supported(std::string_view config) const override;
    bool prefix_cache_supported(std::string_view config) const override;
    Modalities modalities(std::string_view config) const override;
    std::shared_ptr<const PromptPrefixer> prompt_prefixer(std::string_view config) const override;
    // None for a refused configuration.
    std::optional<std::string> default_chat_template(std::string_view config) const override;
    DefaultBosEos default_bos_eos(std::string_view config) const override;
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                       bool for_isq) const override;
};

}  // namespace velto_nimbrel_core
