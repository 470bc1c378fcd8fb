#include "velto-nimbrel-core/pipeline/multimodal/pipeline.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/kv_cache/managers.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"

#include <mutex>

namespace velto_nimbrel_core::pipeline::multimodal {

MultimodalPipeline::MultimodalPipeline(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.model || !parts_.tokenizer || !parts_.chat_template || !parts_.metadata || !parts_.processor ||
        !parts_.preprocessor_config || !parts_.prompt_prefixer || !parts_.mapper)
        base::panic("multimodal pipeline built without one of its parts");
}

// The model goes first.
MultimodalPipeline::~MultimodalPipeline() { parts_.model.reset(); }

void MultimodalPipeline::requantize(velto_nimbrel_quant::IsqType target) {
    isq::QuantizeRequest request;
    request.dtype = target;
    request.device = parts_.model->device();
    request.topology = parts_.topology ? &*parts_.topology : nullptr;
    request.silent = parts_.silent;
    if (parts_.imatrix) request.imatrix = isq::ImatrixSource{isq::ImatrixSource::File{*parts_.imatrix}};
    request.organization = parts_.isq_organization == IsqOrganization::Moqe ? isq::IsqOrganization::Moqe
                                                                            : isq::IsqOrganization::Default;
    request.apply_quantization = true;
    request.companion_files.config = parts_.config;
    request.companion_files.tokenizer = parts_.tokenizer;
    request.companion_files.chat_template = parts_.template_filename;
    request.companion_files.processor_config = parts_.processor_filename;
    request.companion_files.preprocessor_config = parts_.preprocessor_filename;
    request.companion_files.generation_config = parts_.generation_config;
    request.progress = utils::new_progress_group();
    parts_.model->quantize(std::move(request));
}

void MultimodalPipeline::amoe_create_layers(const AnyMoeExpertSources& sources) {
    // Everything is read before the model is touched, so a failure leaves it as it was.
    const AnyMoeExpertLayers experts = normal::load_anymoe_expert_layers(sources);
    parts_.model->build_expert_layers(experts);
}

void MultimodalPipeline::clone_in_cache(std::vector<Sequence*>& sequences) { kv_cache::clone_in(*this, sequences); }

void MultimodalPipeline::clone_out_cache(std::vector<Sequence*>& sequences) {
    kv_cache::clone_out(*this, sequences);
}

void MultimodalPipeline::reset_model_cache(std::vector<Sequence*>& sequences, bool reset_request_state,
                                           bool alternate_caches, bool load_preallocated) {
    kv_cache::reset(*this, sequences, reset_request_state, alternate_caches, load_preallocated);
}

velto_nimbrel_core::ModelCache& MultimodalPipeline::cache() { return parts_.model->cache(); }

ForwardResult MultimodalPipeline::run_forward(const ErasedInputs& erased, bool return_raw_logits) {
    VisionModelInputs& inputs = erased.get<VisionModelInputs>();
    // Taken out of the owner, so that nothing of the step survives it.
    VisionModelInputs in = std::move(inputs);
    const std::shared_ptr<const PipelineMetadata> metadata = parts_.metadata;
    const bool has_engine = metadata->cache_engine != nullptr;
    if (has_engine && !in.paged_attn_meta)
        throw base::Error(
            "Forward step expected a PagedAttention input metadata. This was not provided, please ensure that the "
            "scheduler config is correctly configured for PagedAttention.");
    if (!has_engine && in.paged_attn_meta)
        throw base::Error(
            "Forward step got a PagedAttention input metadata but there is no cache engine. Please raise an issue.");
    std::optional<PagedForwardArgs> paged;
    if (has_engine) {
        PagedForwardArgs args;
        {
            // Handles only: the copy shares the engine's tensors.
            std::lock_guard lock(*metadata->cache_engine->mutex());
            args.kv_caches = metadata->cache_engine->layer_caches();
        }
        args.metadata = &*in.paged_attn_meta;
        paged = std::move(args);
    }
    tensor::Tensor logits = parts_.model->forward(in.input_ids, std::move(in.pixel_values), in.seqlen_offsets,
                                                  std::move(in.context_lens), std::move(in.position_ids),
                                                  std::move(in.model_specific_args), std::move(paged), in.flash_meta);
    if (return_raw_logits) return RawLogitsResult{std::move(logits)};
    return CausalGenerationResult{std::move(logits)};
}

void MultimodalPipeline::sample_causal_gen(std::vector<Sequence*>& sequences, std::vector<tensor::Tensor> logits,
                                           PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng) {
    sample_sequences(*this, sequences, std::move(logits), prefix_cacher, eos_stop_disabled, rng);
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
