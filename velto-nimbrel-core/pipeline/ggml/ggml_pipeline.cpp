#include "velto-nimbrel-core/pipeline/ggml/ggml_pipeline.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/kv_cache/managers.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include <thread>

namespace velto_nimbrel_core::pipeline::ggml {

GGMLPipeline::GGMLPipeline(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.model.model || !parts_.metadata || !parts_.tokenizer || !parts_.chat_template)
        base::panic("GGML pipeline built without its model");
}

void GGMLPipeline::reset_request_state() {
    gguf::reset_adapter_request_state(*parts_.model.model, parts_.non_granular_state);
}

void GGMLPipeline::requantize(velto_nimbrel_quant::IsqType) {
    throw base::Error("You are trying to in-situ requantize a GGML model. This will not do anything.");
}

void GGMLPipeline::clone_in_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_in(*this, sequences); }

void GGMLPipeline::clone_out_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_out(*this, sequences); }

void GGMLPipeline::reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state,
                                     bool alternate_caches, bool load_preallocated) {
    kv_cache::reset(*this, sequences, reset_request_state, alternate_caches, load_preallocated);
}

velto_nimbrel_core::ModelCache& GGMLPipeline::cache() { return parts_.model.model->cache(); }

ForwardResult GGMLPipeline::run_forward(const ErasedInputs& erased, bool return_raw_logits) {
    const TextModelInputs& inputs = erased.get<TextModelInputs>();
    tensor::Tensor logits = gguf::quantized_model_step(*parts_.model.model, inputs, parts_.no_kv_cache,
                                                       parts_.non_granular_state, std::nullopt);
    if (return_raw_logits) return RawLogitsResult{std::move(logits)};
    return CausalGenerationResult{std::move(logits)};
}

void GGMLPipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                     PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    sample_sequences(*this, sequences, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

}  // namespace velto_nimbrel_core::pipeline::ggml
