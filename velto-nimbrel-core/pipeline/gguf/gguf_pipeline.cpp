#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/kv_cache/managers.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include <thread>

namespace velto_nimbrel_core::pipeline::gguf {

std::optional<GenerationDefaults> generation_defaults_of(const std::optional<utils::GenerationConfig>& config) {
    if (!config) return std::nullopt;
    const utils::GenerationConfig& c = *config;
    if (!c.temperature && !c.top_k && !c.top_p && !c.min_p && !c.repetition_penalty && !c.do_sample &&
        !c.max_new_tokens && !c.max_length)
        return std::nullopt;
    return GenerationDefaults{.temperature = c.temperature,
                              .top_p = c.top_p,
                              .top_k = c.top_k,
                              .min_p = c.min_p,
                              .max_new_tokens = c.max_new_tokens,
                              .max_length = c.max_length,
                              .repetition_penalty = c.repetition_penalty,
                              .do_sample = c.do_sample};
}

void reset_adapter_request_state(QuantizedTextModel& model,
                                 const std::optional<velto_nimbrel_core::NonGranularState>& state) {
    if (!state) return;
    kv_cache::ModelCache& cache = model.cache();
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
    auto& counter = *state->current_index;
    for (;;) {
        if (auto guard = counter.try_lock()) {
            **guard = 0;
            return;
        }
        std::this_thread::yield();
    }
}

tensor::Tensor quantized_model_step(QuantizedTextModel& model, const TextModelInputs& inputs, bool no_kv_cache,
                                    const std::optional<velto_nimbrel_core::NonGranularState>& state,
                                    const std::optional<PagedAttentionArg>& paged) {
    if (!model.is_xlora()) return model.forward(inputs.input_ids, inputs.seqlen_offsets, inputs.context_lens, paged);
    std::optional<xlora::FreezeState> freeze;
    if (state) freeze = xlora::FreezeState{state->current_index, state->tgt_non_granular_index};
    return model.xlora_forward(inputs.input_ids, inputs.full_input_ids.value_or(inputs.input_ids),
                               inputs.seqlen_offsets, inputs.full_seqlen_offsets.value_or(inputs.seqlen_offsets),
                               no_kv_cache, freeze, inputs.context_lens);
}

GGUFPipeline::GGUFPipeline(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.model || !parts_.mapper || !parts_.metadata) base::panic("GGUF pipeline built without its model");
}

void GGUFPipeline::reset_request_state() { reset_adapter_request_state(*parts_.model, parts_.non_granular_state); }

std::optional<paged_attention::PagedCacheConfig> GGUFPipeline::paged_cache_settings() const {
    return parts_.metadata->cache_config;
}

void GGUFPipeline::requantize(velto_nimbrel_quant::IsqType) {
    throw base::Error("You are trying to in-situ requantize a GGML model. This will not do anything.");
}

void GGUFPipeline::clone_in_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_in(*this, sequences); }

void GGUFPipeline::clone_out_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_out(*this, sequences); }

void GGUFPipeline::reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state,
                                     bool alternate_caches, bool load_preallocated) {
    kv_cache::reset(*this, sequences, reset_request_state, alternate_caches, load_preallocated);
}

velto_nimbrel_core::ModelCache& GGUFPipeline::cache() { return parts_.model->cache(); }

ForwardResult GGUFPipeline::run_forward(const ErasedInputs& erased, bool return_raw_logits) {
    const TextModelInputs& inputs = erased.get<TextModelInputs>();
    const std::shared_ptr<const PipelineMetadata> metadata = parts_.metadata;
    std::optional<PagedAttentionArg> paged;
    const bool has_engine = metadata->cache_engine != nullptr;
    if (has_engine && !inputs.paged_attn_meta)
        throw base::Error(
            "Forward step expected a PagedAttention input metadata. This was not provided, please ensure that the "
            "scheduler config is correctly configured for PagedAttention.");
    if (!has_engine && inputs.paged_attn_meta)
        throw base::Error(
            "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue.");
    if (has_engine) paged = PagedAttentionArg{metadata->cache_engine.get(), &*inputs.paged_attn_meta};
    tensor::Tensor logits =
        quantized_model_step(*parts_.model, inputs, parts_.no_kv_cache, parts_.non_granular_state, paged);
    if (return_raw_logits) return RawLogitsResult{std::move(logits)};
    return CausalGenerationResult{std::move(logits)};
}

void GGUFPipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                     PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    sample_sequences(*this, sequences, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

}  // namespace velto_nimbrel_core::pipeline::gguf
