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
    if (!parts_.non_granular_state) return;
    kv_cache::ModelCache& cache = parts_.model.model->cache();
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: base::panic("Got normal cache, expected full cache.");
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: base::panic("Got hybrid cache, expected full cache.");
        case velto_nimbrel_core::ModelCache::Kind::Full: break;
    }
    {
        auto scalings = cache.full().scalings_lock();
        scalings->reset();
    }
    // Spins rather than waiting on the runtime.
    auto& counter = *parts_.non_granular_state->current_index;
    for (;;) {
        if (auto guard = counter.try_lock()) {
            **guard = 0;
            return;
        }
        std::this_thread::yield();
    }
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
    tensor::Tensor logits =
        parts_.model.model->forward(inputs.input_ids, inputs.seqlen_offsets, inputs.context_lens, std::nullopt);
    if (return_raw_logits) return RawLogitsResult{std::move(logits)};
    return CausalGenerationResult{std::move(logits)};
}

void GGMLPipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                     PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    sample_sequences(*this, sequences, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

}  // namespace velto_nimbrel_core::pipeline::ggml
