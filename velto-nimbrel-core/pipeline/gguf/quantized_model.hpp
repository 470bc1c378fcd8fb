#pragma once
// The quantised text models a GGUF pipeline runs, and the table that builds
// one per architecture from the load's GGUF content.
//
//   const GgufModelEntry* e = find_gguf_model(content.arch, gguf_model_table());
//   std::unique_ptr<QuantizedTextModel> m = e->build(std::move(params));

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/gguf/content.hpp"
#include "velto-nimbrel-core/models/quantized_llama/model.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-core/xlora/quantized_forward.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::paged_attention {
class CacheEngine;
}
namespace velto_nimbrel_core::kv_cache {
class ModelCache;
}

namespace velto_nimbrel_core::pipeline::gguf {

// The paged KV cache of a step and the step's paged metadata.
struct PagedAttentionArg {
    paged_attention::CacheEngine* cache_engine = nullptr;
    const PagedAttentionInputMetadata* metadata = nullptr;
};

class QuantizedTextModel {
public:
    virtual ~QuantizedTextModel() = default;
    virtual tensor::Device device() const = 0;
    virtual kv_cache::ModelCache& cache() = 0;
    virtual std::size_t max_seq_len() const = 0;
    // Logits of the positions the context lengths name; throws base::Error.
    virtual tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                                   std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                   const std::optional<PagedAttentionArg>& paged) = 0;

    // Adapter models: the two-pass step (one pass without a classifier).
    virtual bool is_xlora() const { return false; }
    virtual tensor::Tensor xlora_forward(const tensor::Tensor& input_ids, const tensor::Tensor& input_ids_full,
                                         const std::vector<std::size_t>& seqlen_offsets,
                                         const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                         const std::optional<xlora::FreezeState>& freeze,
                                         std::vector<std::pair<std::size_t, std::size_t>> context_lens);
};

// What every constructor gets; the model takes over the content.
using GgufModelParams = models::quantized_llama::GgufBuildInputs;
using models::quantized_llama::AttentionImplementation;

using GgufModelBuilder = std::unique_ptr<QuantizedTextModel> (*)(GgufModelParams params);
using GgufAdapterModelBuilder = std::unique_ptr<QuantizedTextModel> (*)(GgufModelParams params,
                                                                        const xlora::AdapterWeights& adapters);

// One architecture's constructors; an absent one refuses that kind.
struct GgufModelEntry {
    velto_nimbrel_core::gguf::GGUFArchitecture arch;
    GgufModelBuilder plain = nullptr;
    GgufAdapterModelBuilder adapted = nullptr;
};

// A built quantised Llama seen through the pipeline's interface.
std::unique_ptr<QuantizedTextModel> quantized_llama_text_model(models::quantized_llama::QuantizedLlama model);

// A built adapter model seen through the pipeline's interface; its forward is the adapter step.
template <typename Model, auto XLoraForward>
class AdapterTextModel final : public QuantizedTextModel {
public:
    explicit AdapterTextModel(Model model) : model_(std::move(model)) {}
    tensor::Device device() const override { return model_.device; }
    kv_cache::ModelCache& cache() override { return *model_.cache; }
    std::size_t max_seq_len() const override { return model_.max_seq_len; }
    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                           const std::optional<PagedAttentionArg>&) override {
        return xlora_forward(input_ids, input_ids, seqlen_offsets, seqlen_offsets, false, std::nullopt,
                             std::move(context_lens));
    }
    bool is_xlora() const override { return true; }
    tensor::Tensor xlora_forward(const tensor::Tensor& input_ids, const tensor::Tensor& input_ids_full,
                                 const std::vector<std::size_t>& seqlen_offsets,
                                 const std::vector<std::size_t>& seqlen_offsets_full, bool no_kv_cache,
                                 const std::optional<xlora::FreezeState>& freeze,
                                 std::vector<std::pair<std::size_t, std::size_t>> context_lens) override {
        return XLoraForward(model_, input_ids, input_ids_full, seqlen_offsets, seqlen_offsets_full, no_kv_cache,
                            freeze, std::move(context_lens));
    }
    Model& model() { return model_; }

private:
    Model model_;
};

// The architectures the engine builds.
std::span<const GgufModelEntry> gguf_model_table();
// Mistral3 files are built as Llama. None for an architecture without an entry.
const GgufModelEntry* find_gguf_model(velto_nimbrel_core::gguf::GGUFArchitecture arch,
                                      std::span<const GgufModelEntry> table);

}  // namespace velto_nimbrel_core::pipeline::gguf
