#pragma once
// The interface of every vision or audio model, the per-step inputs record
// the vision inputs processors build, and the type-erased record of an
// architecture's extra forward arguments.
//
//     VisionModelInputs in = ...;                  // from a vision inputs processor
//     in.model_specific_args = ModelSpecificArgs::of(Gemma3nSpecificArgs{...});
//     Tensor logits = model.forward(in.input_ids, std::move(in.pixel_values), in.seqlen_offsets,
//                                   std::move(in.context_lens), std::move(in.position_ids),
//                                   std::move(in.model_specific_args), std::nullopt, in.flash_meta);
//
// Inside `forward` a model checks its record first:
//
//     auto& args = model_specific_args.expect<Gemma3nSpecificArgs>("Downcast to Gemma3nSpecificArgs failed");
//
// Every operation has a default so that stand-ins need only what they use:
// the model's own operations stop with a message naming the missing one, the
// AnyMoE operations refuse ("Model does not support AnyMoE layers") and the
// quantisation operations are the in-situ quantisation driver's, over the
// layers `quantizable_layers` lists.

#include "platform/base/error.hpp"
#include "platform/tensor/device.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/metadata.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

// An architecture's extra forward arguments, owned and type-erased.
class ModelSpecificArgs {
public:
    ModelSpecificArgs() = default;
    template <typename T>
    static ModelSpecificArgs of(T value) {
        ModelSpecificArgs a;
        a.value_ = std::make_shared<T>(std::move(value));
        a.type_ = std::type_index(typeid(T));
        return a;
    }
    bool has_value() const { return value_ != nullptr; }
    template <typename T>
    bool holds() const {
        return value_ && type_ == std::type_index(typeid(T));
    }
    // The record, or nullptr when it is of another type (or empty).
    template <typename T>
    T* get_if() const {
        return holds<T>() ? static_cast<T*>(value_.get()) : nullptr;
    }
    // The record; another type is a broken invariant that stops with `message`.
    template <typename T>
    T& expect(std::string_view message) const {
        if (!holds<T>()) base::panic(std::string(message));
        return *static_cast<T*>(value_.get());
    }

private:
    std::shared_ptr<void> value_;
    std::type_index type_ = std::type_index(typeid(void));
};

// The inputs of one step of a multimodal model.
struct VisionModelInputs {
    tensor::Tensor input_ids;
    std::vector<std::size_t> seqlen_offsets;
    std::vector<std::pair<std::size_t, std::size_t>> context_lens;
    std::vector<std::size_t> position_ids;
    // Absent for text-only steps; the layout is the architecture's.
    std::optional<tensor::Tensor> pixel_values;
    ModelSpecificArgs model_specific_args;
    std::optional<PagedAttentionInputMetadata> paged_attn_meta;
    FlashParams flash_meta;
};

struct AnyMoeExpertLayers;

class MultimodalModel : public pipeline::isq::QuantizableModel {
public:
    // ---- in-situ quantisation (the driver's operations over these)
    pipeline::isq::QuantizableLayers quantizable_layers() override { missing("quantizable_layers"); }
    pipeline::isq::ResidualTensors residual_tensors() const override { missing("residual_tensors"); }

    // ---- AnyMoE
    virtual std::vector<tensor::Tensor> amoe_gate_vars() { no_anymoe(); }
    // With a folder, writes the gates to "gate.safetensors" in it.
    virtual void amoe_save_gates(const std::optional<std::filesystem::path>& folder) {
        (void)folder;
        no_anymoe();
    }
    virtual std::size_t amoe_trainable_params() const { no_anymoe(); }
    // One tensor per AnyMoE layer: its gate output of the latest forward pass.
    virtual std::vector<tensor::Tensor> amoe_cached_gate_outputs() { no_anymoe(); }
    virtual void build_expert_layers(const AnyMoeExpertLayers& experts) {
        (void)experts;
        no_anymoe();
    }
    virtual bool amoe_supported() const { return false; }

    // ---- the model's own operations
    // Logits of each sequence's context span (the model narrows them with
    // `select_context_logits`); throws base::Error. A `model_specific_args`
    // of another architecture is a broken invariant.
    virtual tensor::Tensor forward(const tensor::Tensor& input_ids, std::optional<tensor::Tensor> pixel_values,
                                   const std::vector<std::size_t>& seqlen_offsets,
                                   std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                   std::vector<std::size_t> position_ids, ModelSpecificArgs model_specific_args,
                                   std::optional<PagedForwardArgs> paged, const FlashParams& flash_meta) {
        (void)input_ids, (void)pixel_values, (void)seqlen_offsets, (void)context_lens, (void)position_ids,
            (void)model_specific_args, (void)paged, (void)flash_meta;
        missing("forward");
    }
    virtual tensor::Device device() const { missing("device"); }
    virtual kv_cache::ModelCache& cache() { missing("cache"); }
    // The same holder for writing; most models answer with `cache`.
    virtual kv_cache::ModelCache& cache_for_update() { return cache(); }
    virtual std::size_t max_seq_len() const { missing("max_seq_len"); }
    virtual const paged_attention::ShapeSummary& shape_summary() const { missing("shape_summary"); }
    virtual std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const {
        missing("shared_shape_summary");
    }
    // The architecture's default extra arguments, for text-only passes
    // outside a request (calibration).
    virtual ModelSpecificArgs default_extra_inputs(const tensor::Tensor& input_ids) const {
        (void)input_ids;
        missing("default_extra_inputs");
    }
    // The encoder cache's (hits, misses) counters; absent for models without one.
    virtual std::optional<EncoderCacheCounters> encoder_cache_stats() const { return std::nullopt; }
    // Clears what the model keeps between requests.
    virtual void reset_extra_state() {}

private:
    [[noreturn]] static void no_anymoe() { throw base::Error("Model does not support AnyMoE layers"); }
    [[noreturn]] static void missing(const char* operation) {
        base::panic(std::string("multimodal model without its `") + operation + "` operation");
    }
};

}  // namespace velto_nimbrel_core
