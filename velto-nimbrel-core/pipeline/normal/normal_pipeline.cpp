#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/managers.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include <thread>


namespace velto_nimbrel_core::pipeline::normal {

std::optional<SamplingDefaults> sampling_defaults_of(const std::optional<utils::GenerationConfig>& config) {
    if (!config) return std::nullopt;
    const utils::GenerationConfig& c = *config;
    if (!c.temperature && !c.top_p && !c.top_k && !c.min_p && !c.max_new_tokens && !c.max_length &&
        !c.repetition_penalty && !c.do_sample)
        return std::nullopt;
    return SamplingDefaults{.temperature = c.temperature,
                            .top_p = c.top_p,
                            .top_k = c.top_k,
                            .min_p = c.min_p,
                            .max_new_tokens = c.max_new_tokens,
                            .max_length = c.max_length,
                            .repetition_penalty = c.repetition_penalty,
                            .do_sample = c.do_sample};
}

NormalPipeline::NormalPipeline(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.model || !parts_.mapper || !parts_.metadata || !parts_.tokenizer)
        base::panic("normal pipeline built without its model");
}

void NormalPipeline::reset_request_state() {
    if (!parts_.non_granular_state) return;
    kv_cache::ModelCache& cache = parts_.model->cache();
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: base::panic("Got normal cache, expected full cache.");
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: base::panic("Got hybrid cache, expected full cache.");
        case velto_nimbrel_core::ModelCache::Kind::Full: break;
    }
    {
        auto scalings = cache.full().scalings_lock();
        scalings->reset();
    }
    // Never waits on the runtime: try, yield, try again.
    auto& counter = *parts_.non_granular_state->current_index;
    for (;;) {
        if (auto guard = counter.try_lock()) {
            **guard = 0;
            return;
        }
        std::this_thread::yield();
    }
}

void NormalPipeline::requantize(velto_nimbrel_quant::IsqType target) {
    QuantizeRequest request;
    request.isq = target;
    request.device = parts_.model->device();
    request.topology = parts_.topology ? &*parts_.topology : nullptr;
    request.silent = parts_.silent;
    request.organization = parts_.organization;
    parts_.model->quantize(request);
}

void NormalPipeline::amoe_create_layers(const AnyMoeExpertSources& sources) {
    // Everything is read before the model is touched, so a failure leaves it as it was.
    const AnyMoeExpertLayers experts = load_anymoe_expert_layers(sources);
    parts_.model->build_expert_layers(experts);
}

void NormalPipeline::clone_in_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_in(*this, sequences); }

void NormalPipeline::clone_out_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_out(*this, sequences); }

void NormalPipeline::reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state,
                                       bool alternate_caches, bool load_preallocated) {
    kv_cache::reset(*this, sequences, reset_request_state, alternate_caches, load_preallocated);
}

velto_nimbrel_core::ModelCache& NormalPipeline::cache() { return parts_.model->cache(); }

ForwardResult NormalPipeline::run_forward(const ErasedInputs& erased, bool return_raw_logits) {
    TextModelInputs inputs = erased.get<TextModelInputs>();
    const std::shared_ptr<const PipelineMetadata> metadata = parts_.metadata;
    const bool has_engine = metadata->cache_engine != nullptr;
    if (has_engine && !inputs.paged_attn_meta)
        throw base::Error(
            "Forward step expected a PagedAttention input metadata. This was not provided, please ensure that the "
            "scheduler config is correctly configured for PagedAttention.");
    if (!has_engine && inputs.paged_attn_meta)
        throw base::Error(
            "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue.");

    TextModel& model = *parts_.model;
    tensor::Tensor logits;
    if (model.has_adapter_scalings()) {
        logits = model.adapter_scaled_forward(
            inputs.input_ids, inputs.full_input_ids.value_or(inputs.input_ids), inputs.seqlen_offsets,
            inputs.full_seqlen_offsets.value_or(inputs.seqlen_offsets), parts_.no_kv_cache, parts_.non_granular_state,
            std::move(inputs.context_lens), std::move(inputs.position_ids), inputs.flash_meta,
            inputs.full_flash_meta.value_or(inputs.flash_meta));
    } else {
        std::optional<PagedForwardArgs> paged;
        if (has_engine) {
            PagedForwardArgs args;
            {
                // Handles only: the copy shares the engine's tensors.
                std::lock_guard lock(*metadata->cache_engine->mutex());
                args.kv_caches = metadata->cache_engine->layer_caches();
            }
            args.metadata = &*inputs.paged_attn_meta;
            paged = std::move(args);
        }
        logits = model.forward(inputs.input_ids, inputs.seqlen_offsets, std::move(inputs.context_lens),
                               std::move(inputs.position_ids), paged, inputs.flash_meta);
    }
    if (return_raw_logits) return RawLogitsResult{std::move(logits)};
    return CausalGenerationResult{std::move(logits)};
}

void NormalPipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                       PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    sample_sequences(*this, sequences, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

}  // namespace velto_nimbrel_core::pipeline::normal
