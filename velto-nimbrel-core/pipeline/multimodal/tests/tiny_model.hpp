#pragma once
// A tiny multimodal model (the shared tiny mixing step) and its architecture
// loader for the loader and pipeline tests. The architecture loader records
// what a load asked.

#include "platform/base/error.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/pipeline/testing/tiny_model.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::multimodal::testing {

using namespace pipeline::testing;

struct TinyArgs {};

class TinyModel final : public MultimodalModel {
public:
    explicit TinyModel(const velto_nimbrel_quant::ShardedWeights& vb);

    tensor::Tensor forward(const tensor::Tensor& input_ids, std::optional<tensor::Tensor> pixel_values,
                           const std::vector<std::size_t>& seqlen_offsets,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                           std::vector<std::size_t> position_ids, ModelSpecificArgs args,
                           std::optional<PagedForwardArgs> paged, const FlashParams& flash) override;
    tensor::Device device() const override { return tensor::Device::cpu(); }
    kv_cache::ModelCache& cache() override { return cache_; }
    std::size_t max_seq_len() const override { return 64; }
    const paged_attention::ShapeSummary& shape_summary() const override { return *shape_; }
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const override { return shape_; }
    ModelSpecificArgs default_extra_inputs(const tensor::Tensor&) const override {
        return ModelSpecificArgs::of(TinyArgs{});
    }
    std::optional<EncoderCacheCounters> encoder_cache_stats() const override { return counters_; }
    void reset_extra_state() override { ++resets; }

    isq::QuantizableLayers quantizable_layers() override { return {}; }
    isq::ResidualTensors residual_tensors() const override { return {}; }
    void start_imatrix_tracking() override { events.push_back("track"); }
    void start_imatrix_tracking_experts_only() override { events.push_back("track experts"); }
    void quantize(isq::QuantizeRequest q) override;
    void load_from_artifacts(const tensor::Device&, const topology::Topology*, bool,
                             const std::vector<std::filesystem::path>& artifacts) override {
        events.push_back("artifacts " + std::to_string(artifacts.size()));
    }

    int forwards = 0;
    std::vector<std::size_t> forward_widths;
    // The KV cache length each forward pass found.
    std::vector<std::size_t> cached_before;
    bool saw_paged = false;
    bool saw_pixels = false;
    int resets = 0;
    std::vector<std::string> events;

private:
    kv_cache::ModelCache cache_;
    TinyMixer mixer_;
    std::shared_ptr<const TinyShape> shape_ = std::make_shared<TinyShape>();
    EncoderCacheCounters counters_{std::make_shared<std::atomic<std::uint64_t>>(3),
                                   std::make_shared<std::atomic<std::uint64_t>>(4)};
};

// Text steps of the tiny architecture: the text inputs with its extra arguments.
class TinyInputsProcessor final : public InputsProcessor {
public:
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Vision; }
};

class TinyProcessor final : public Processor {
public:
    std::shared_ptr<const InputsProcessor> inputs_processor() const override {
        return std::make_shared<TinyInputsProcessor>();
    }
    std::vector<std::string> extra_special_tokens() const override { return {"<image_soft_token>"}; }
    TemplateAction template_action() const override { return TemplateAction::Keep; }
};

class TinyArch final : public MultimodalArchLoader {
public:
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return immediate; }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return immediate; }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return {}; }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return {}; }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        return 2 * kVocab * kDim * 4;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t pack,
                                                const std::optional<MatformerChoice>& m) const override {
        last_pack = pack;
        saw_matformer = m.has_value();
        return std::vector<std::size_t>(kLayers, 4);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override {
        return std::vector<SubModelKind>{SubModelKind::Vision};
    }
    std::size_t repeating_layer_count(std::string_view) const override { return kLayers; }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override {
        return std::make_unique<TinyShape>();
    }
    std::unique_ptr<MultimodalModel> load_model(std::string_view, velto_nimbrel_quant::ShardedWeights weights,
                                                LoadingMetadata metadata, AttentionImplementation attention) const override;
    std::unique_ptr<ConfigRepr> config_repr(std::string_view) const override;
    std::shared_ptr<const Processor> input_processor(std::string_view, std::optional<vision_models::ProcessorConfig> p,
                                                     vision_models::PreProcessorConfig pre,
                                                     std::optional<std::uint32_t> max_edge) const override {
        processor_seen = p.has_value();
        preprocessor_seen = pre;
        max_edge_seen = max_edge;
        return std::make_shared<TinyProcessor>();
    }
    bool paged_attention_supported(std::string_view) const override { return paged; }
    bool prefix_cache_supported(std::string_view) const override { return false; }
    Modalities modalities(std::string_view) const override { return {{Modality::Text, Modality::Vision}, {Modality::Text}}; }
    std::shared_ptr<const PromptPrefixer> prompt_prefixer(std::string_view) const override { return prefixer; }
    std::optional<std::string> default_chat_template(std::string_view) const override { return builtin_template; }
    DefaultBosEos default_bos_eos(std::string_view) const override { return bos_eos; }
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper&, bool for_isq) const override {
        return layer_tensor_device_fn(*this, config, for_isq);
    }

    bool paged = true;
    IsqPatterns immediate;
    std::optional<std::string> builtin_template;
    DefaultBosEos bos_eos;
    std::shared_ptr<const PromptPrefixer> prefixer = std::make_shared<PromptPrefixer>();
    mutable std::size_t last_pack = 0;
    mutable bool saw_matformer = false;
    mutable bool processor_seen = false;
    mutable vision_models::PreProcessorConfig preprocessor_seen;
    mutable std::optional<std::uint32_t> max_edge_seen;
    mutable std::uint64_t depth_at_build = 0;
    mutable bool loading_isq = false;
    // The loading thread's immediate-ISQ settings while the model was built.
    mutable std::optional<velto_nimbrel_quant::ImmediateIsqSettings> isq_at_build;
    mutable AttentionImplementation last_attention = AttentionImplementation::Eager;
    mutable TinyModel* last_model = nullptr;
};

}  // namespace velto_nimbrel_core::pipeline::multimodal::testing
