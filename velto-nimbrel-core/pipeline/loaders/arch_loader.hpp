#pragma once
// The per-architecture loaders: stateless objects through which the text,
// multimodal and embedding pipeline loaders parse a model's configuration,
// estimate its size, name the tensors in-situ quantisation may touch, route
// tensors to devices and build the model. Every operation takes the whole
// config.json text and parses what it needs; nothing is kept between calls.
// Failures throw base::Error (a configuration reader's error unchanged).
//
//   std::shared_ptr<const NormalArchLoader> arch = normal_arch_loader(std::nullopt);   // automatic
//   if (!arch->paged_attention_supported(config)) paged = std::nullopt;
//   std::size_t layers = arch->repeating_layer_count(config);
//   TensorPlacementFn route = arch->tensor_device_fn(config, *mapper, for_isq);
//   std::unique_ptr<TextModel> model = arch->load_model(config, weights, std::move(metadata), attention);

#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"
#include "velto-nimbrel-core/lora/config.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/lora/xlora_config.hpp"
#include "velto-nimbrel-core/pipeline/attention_implementation.hpp"
#include "velto-nimbrel-core/pipeline/loaders/loading_metadata.hpp"
#include "velto-nimbrel-core/pipeline/loaders/model_shape.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tensor_placement.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/pipeline/model_interfaces.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"
#include "velto-nimbrel-core/vision_models/processor_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

class DeviceMapper;
class Processor;

namespace lora {
// Adapter weights loaded ahead of the model.
struct PreloadedAdapters;
}  // namespace lora

// The parts of a multimodal model that are never spread over devices.
enum class SubModelKind : std::uint8_t { Vision = 0, Audio = 1 };
// "vision", "audio".
inline std::string_view sub_model_name(SubModelKind kind) { return kind == SubModelKind::Vision ? "vision" : "audio"; }

// A parsed configuration record with its debug form.
class ConfigRepr {
public:
    virtual ~ConfigRepr() = default;
    virtual std::string debug() const = 0;
};

// The ordered lists of compiled name patterns of the tensors that in-situ
// quantisation may touch (searched unanchored against full tensor names).
using IsqPatterns = std::vector<velto_nimbrel_quant::Pattern>;

class IsqLayerPatterns {
public:
    virtual ~IsqLayerPatterns() = default;
    // Quantised while the weights are read.
    virtual IsqPatterns immediate_isq_patterns(std::string_view config) const = 0;
    // The same under the experts-only organisation "moqe".
    virtual IsqPatterns immediate_isq_patterns_moqe(std::string_view config) const = 0;
    // Replaced by UQFF artefacts.
    virtual IsqPatterns isq_layer_patterns(std::string_view config) const = 0;
    virtual IsqPatterns isq_layer_patterns_moqe(std::string_view config) const = 0;
};

// The size estimates of automatic device mapping. Weight figures divide each
// quantisable matrix by `pack_factor` (1 for unquantised weights).
class DeviceMappedModelLoader {
public:
    virtual ~DeviceMappedModelLoader() = default;
    // Largest activation (elements) of the parts that stay on the main device.
    virtual std::size_t unmapped_peak_activation_elems(std::string_view config,
                                                       const device_map::AutoDeviceMapParams& params) const = 0;
    // The same for one repeating layer.
    virtual std::size_t mapped_peak_activation_elems(std::string_view config,
                                                     const device_map::AutoDeviceMapParams& params) const = 0;
    virtual std::size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                              const std::optional<MatformerChoice>& matformer) const = 0;
    // One entry per repeating layer, in layer order.
    virtual std::vector<std::size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype,
                                                        std::size_t pack_factor,
                                                        const std::optional<MatformerChoice>& matformer) const = 0;
    // Parts kept whole on the first device; none for text models.
    virtual std::optional<std::vector<SubModelKind>> unmapped_sub_models() const = 0;
    virtual std::size_t repeating_layer_count(std::string_view config) const = 0;
    virtual std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const = 0;
};

// The inputs of an X-LoRA load besides the configuration and the weights
// (one reader that also holds the adapters' and the classifier's tensors).
struct XLoraInputs {
    // ((weight key, adapter name), configuration), in the adapters' order.
    std::vector<std::pair<std::pair<std::string, std::string>, lora::LoraConfig>> adapters;
    std::optional<lora::XLoraConfig> xlora_config;
    lora::Ordering ordering;
    // Adapters loaded ahead of the model, by name; the text loader passes none.
    std::optional<std::map<std::string, std::pair<velto_nimbrel_quant::ShardedWeights, lora::LoraConfig>>> preloaded;
};

class NormalArchLoader : public IsqLayerPatterns, public DeviceMappedModelLoader {
public:
    virtual std::unique_ptr<TextModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                  LoadingMetadata metadata,
                                                  AttentionImplementation attention) const = 0;
    // Architectures without an X-LoRA variant refuse before reading anything.
    virtual std::unique_ptr<TextModel> load_xlora_model(std::string_view config,
                                                        velto_nimbrel_quant::ShardedWeights weights,
                                                        XLoraInputs xlora, LoadingMetadata metadata) const = 0;
    virtual bool paged_attention_supported(std::string_view config) const = 0;
    virtual std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const = 0;
    // Throws only the error of `model_shape` (never when `for_isq`); the
    // loaders share one body, `layer_tensor_device_fn`.
    virtual TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                               bool for_isq) const = 0;
};

// The media kinds a model takes and gives.
struct Modalities {
    std::vector<Modality> input;
    std::vector<Modality> output;
    bool operator==(const Modalities&) const = default;
};

// Puts an architecture's media placeholders in front of a prompt. The index
// lists hold the positions of the request's media of that kind; the defaults
// return the prompt unchanged.
class PromptPrefixer {
public:
    virtual ~PromptPrefixer() = default;
    virtual std::string prefix_image(std::vector<std::size_t> image_indexes, std::string prompt) const {
        (void)image_indexes;
        return prompt;
    }
    virtual std::string prefix_audio(std::vector<std::size_t> audio_indexes, std::string prompt) const {
        (void)audio_indexes;
        return prompt;
    }
    virtual std::string prefix_other_media(std::vector<std::size_t> indexes, std::string prompt) const {
        (void)indexes;
        return prompt;
    }
};

// Begin- and end-of-sequence texts that fill only missing tokens.
struct DefaultBosEos {
    std::optional<std::string> bos;
    std::optional<std::string> eos;
};

class MultimodalArchLoader : public IsqLayerPatterns, public DeviceMappedModelLoader {
public:
    virtual std::unique_ptr<MultimodalModel> load_model(std::string_view config,
                                                        velto_nimbrel_quant::ShardedWeights weights,
                                                        LoadingMetadata metadata,
                                                        AttentionImplementation attention) const = 0;
    virtual std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const = 0;
    // Cannot fail; a missing processor entry the architecture needs refuses
    // the load with base::Error naming it.
    virtual std::shared_ptr<const Processor> input_processor(std::string_view config,
                                                             std::optional<vision_models::ProcessorConfig> processor,
                                                             vision_models::PreProcessorConfig preprocessor,
                                                             std::optional<std::uint32_t> max_edge) const = 0;
    virtual bool paged_attention_supported(std::string_view config) const = 0;
    virtual bool prefix_cache_supported(std::string_view config) const = 0;
    virtual Modalities modalities(std::string_view config) const = 0;
    virtual std::shared_ptr<const PromptPrefixer> prompt_prefixer(std::string_view config) const = 0;
    virtual std::optional<std::string> default_chat_template(std::string_view config) const = 0;
    virtual DefaultBosEos default_bos_eos(std::string_view config) const = 0;
    virtual TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                               bool for_isq) const = 0;
};

class EmbeddingArchLoader : public IsqLayerPatterns, public DeviceMappedModelLoader {
public:
    // The architecture's name, "auto" for the automatic loader.
    virtual std::string_view name() const = 0;
    virtual std::unique_ptr<EmbeddingModel> load_model(std::string_view config,
                                                       velto_nimbrel_quant::ShardedWeights weights,
                                                       LoadingMetadata metadata,
                                                       AttentionImplementation attention) const = 0;
    virtual bool causal_attention(std::string_view config) const = 0;
    virtual std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const = 0;
    virtual TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                               bool for_isq) const = 0;
};

// The shared routing body of every text, multimodal and embedding loader:
// constant for `for_isq`, else by layer up to `loader.model_shape`'s count.
TensorPlacementFn layer_tensor_device_fn(const DeviceMappedModelLoader& loader, std::string_view config,
                                         bool for_isq);

}  // namespace velto_nimbrel_core
