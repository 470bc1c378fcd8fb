#pragma once
// The text-architecture loaders: one stateless loader per `NormalLoaderKind`
// and the automatic loader that finds the kind in config.json at every call.
//
//   auto arch = normal_arch_loader(NormalLoaderKind::Phi3);     // or std::nullopt: automatic
//   std::unique_ptr<TextModel> m = arch->load_model(config, weights, std::move(metadata), attention);

#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velto_nimbrel_core {

// Entry `kind` of the text loader table; none gives the automatic loader.
std::shared_ptr<const NormalArchLoader> normal_arch_loader(std::optional<NormalLoaderKind> kind);

// Detects the architecture from "architectures" of config.json (exactly one
// name) and forwards every operation to that architecture's loader.
class AutoNormalLoader final : public NormalArchLoader {
public:
    // Throws the reader's error, "Expected to have one name for `architectures` config field."
    // or the unsupported-class error. Logs the kind once per process.
    static std::shared_ptr<const NormalArchLoader> get_loader(std::string_view config);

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

    std::unique_ptr<TextModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                          LoadingMetadata metadata, AttentionImplementation attention) const override;
    std::unique_ptr<TextModel> load_xlora_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                XLoraInputs xlora, LoadingMetadata metadata) const override;
    bool paged_attention_supported(std::string_view config) const override;
    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override;
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                       bool for_isq) const override;
};

// The model constructors the text loaders call, registered by the models for
// their configuration record (one record type per kind; phi3.5moe's X-LoRA
// load uses the Phi-3 slot). A kind without a constructor refuses to build.
template <class Config>
struct TextModelConstructors {
    using Plain = std::function<std::unique_ptr<TextModel>(const Config& config, velto_nimbrel_quant::ShardedWeights weights,
                                                           LoadingMetadata metadata, AttentionImplementation attention)>;
    // Llama and Granite MoE hybrid: the "model" and "lm_head" sub-readers.
    using Split = std::function<std::unique_ptr<TextModel>(
        const Config& config, velto_nimbrel_quant::ShardedWeights model, velto_nimbrel_quant::ShardedWeights lm_head,
        LoadingMetadata metadata, AttentionImplementation attention)>;
    using XLora = std::function<std::unique_ptr<TextModel>(const Config& config, velto_nimbrel_quant::ShardedWeights weights,
                                                           XLoraInputs xlora, LoadingMetadata metadata)>;
    Plain plain;
    Split split;
    XLora xlora;
};

// Replaces the constructors of the kind that reads `Config`.
template <class Config>
void register_text_model_constructors(TextModelConstructors<Config> constructors);

// The size estimates and pattern lists of one architecture, filled by the
// architectures' estimate code; a kind without them refuses those questions.
class TextArchEstimates : public IsqLayerPatterns, public DeviceMappedModelLoader {};
void register_text_arch_estimates(NormalLoaderKind kind, std::shared_ptr<const TextArchEstimates> estimates);

}  // namespace velto_nimbrel_core
