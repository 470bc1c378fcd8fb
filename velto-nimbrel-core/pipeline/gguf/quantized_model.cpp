#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"

#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/models/quantized_phi2/model.hpp"
#include "velto-nimbrel-core/models/quantized_phi3/model.hpp"
#include "velto-nimbrel-core/models/quantized_phi3/xlora_model.hpp"
#include "velto-nimbrel-core/models/quantized_qwen/model.hpp"
#include "velto-nimbrel-core/models/quantized_qwen3/model.hpp"
#include "velto-nimbrel-core/models/quantized_qwen3_moe/model.hpp"
#include "velto-nimbrel-core/models/quantized_llama/xlora_model.hpp"
#include "velto-nimbrel-core/models/quantized_starcoder2/model.hpp"

#include "platform/base/error.hpp"

#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

namespace {

using velto_nimbrel_core::gguf::GGUFArchitecture;
namespace ql = models::quantized_llama;

// A model record with its own forward pass, seen through the pipeline's interface.
template <typename Model, auto Forward>
class TextModel final : public QuantizedTextModel {
public:
    explicit TextModel(Model model) : model_(std::move(model)), cache_(model_.cache) {}
    tensor::Device device() const override { return model_.device; }
    kv_cache::ModelCache& cache() override { return cache_; }
    std::size_t max_seq_len() const override { return model_.max_seq_len; }
    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                           const std::optional<PagedAttentionArg>& paged) override {
        std::optional<ql::PagedAttentionMetadata> metadata;
        if (paged) metadata = ql::PagedAttentionMetadata{paged->metadata->is_first_prompt_chunk};
        return Forward(model_, input_ids, seqlen_offsets, std::move(context_lens), metadata);
    }

private:
    Model model_;
    kv_cache::ModelCache cache_;
};

template <typename Model, auto Build, auto Forward>
std::unique_ptr<QuantizedTextModel> build(GgufModelParams params) {
    return std::make_unique<TextModel<Model, Forward>>(Build(std::move(params)));
}

template <typename Model, auto Build, auto Forward>
std::unique_ptr<QuantizedTextModel> build_adapted(GgufModelParams params, const xlora::AdapterWeights& adapters) {
    return std::make_unique<AdapterTextModel<Model, Forward>>(Build(std::move(params), adapters));
}

}  // namespace

tensor::Tensor QuantizedTextModel::xlora_forward(const tensor::Tensor&, const tensor::Tensor&,
                                                 const std::vector<std::size_t>&, const std::vector<std::size_t>&,
                                                 bool, const std::optional<xlora::FreezeState>&,
                                                 std::vector<std::pair<std::size_t, std::size_t>>) {
    base::panic("internal error: entered unreachable code");
}

std::unique_ptr<QuantizedTextModel> quantized_llama_text_model(ql::QuantizedLlama model) {
    return std::make_unique<TextModel<ql::QuantizedLlama, ql::quantized_llama_forward>>(std::move(model));
}

std::span<const GgufModelEntry> gguf_model_table() {
    static const std::vector<GgufModelEntry> table{
        {GGUFArchitecture::Llama,
         build<ql::QuantizedLlama, ql::quantized_llama_from_gguf, ql::quantized_llama_forward>,
         build_adapted<ql::XLoraQuantizedLlama, ql::xlora_quantized_llama_new_gguf, ql::xlora_quantized_llama_forward>},
        {GGUFArchitecture::Qwen2,
         build<models::quantized_qwen::QuantizedQwen2Model, models::quantized_qwen::quantized_qwen2_from_gguf,
               models::quantized_qwen::quantized_qwen2_forward>,
         nullptr},
        {GGUFArchitecture::Qwen3,
         build<models::quantized_qwen3::QuantizedQwen3Model, models::quantized_qwen3::quantized_qwen3_from_gguf,
               models::quantized_qwen3::quantized_qwen3_forward>,
         nullptr},
        {GGUFArchitecture::Qwen3moe,
         build<models::quantized_qwen3_moe::QuantizedQwen3MoeModel,
               models::quantized_qwen3_moe::quantized_qwen3_moe_from_gguf,
               models::quantized_qwen3_moe::quantized_qwen3_moe_forward>,
         nullptr},
        {GGUFArchitecture::Phi2,
         build<models::quantized_phi2::QuantizedPhi2Model, models::quantized_phi2::quantized_phi2_from_gguf,
               models::quantized_phi2::quantized_phi2_forward>,
         nullptr},
        {GGUFArchitecture::Phi3,
         build<models::quantized_phi3::QuantizedPhi3Model, models::quantized_phi3::quantized_phi3_from_gguf,
               models::quantized_phi3::quantized_phi3_forward>,
         build_adapted<models::quantized_phi3::XLoraQuantizedPhi3, models::quantized_phi3::xlora_quantized_phi3_new,
                       models::quantized_phi3::xlora_quantized_phi3_forward>},
        {GGUFArchitecture::Starcoder2,
         build<models::quantized_starcoder2::QuantizedStarcoder2Model,
               models::quantized_starcoder2::quantized_starcoder2_from_gguf,
               models::quantized_starcoder2::quantized_starcoder2_forward>,
         nullptr},
    };
    return table;
}

const GgufModelEntry* find_gguf_model(GGUFArchitecture arch, std::span<const GgufModelEntry> table) {
    if (arch == GGUFArchitecture::Mistral3) arch = GGUFArchitecture::Llama;
    for (const GgufModelEntry& e : table)
        if (e.arch == arch) return &e;
    return nullptr;
}

}  // namespace velto_nimbrel_core::pipeline::gguf
