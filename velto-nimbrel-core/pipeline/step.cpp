// The step shared by every pipeline kind.

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/pipeline/forward_result.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/pipeline/response.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <chrono>

namespace velto_nimbrel_core {
namespace {

using Clock = std::chrono::steady_clock;

StepDuration since(Clock::time_point t0) {
    const auto d = Clock::now() - t0;
    return d.count() > 0 ? std::chrono::duration_cast<StepDuration>(d) : StepDuration::zero();
}

void run_before_forward(Pipeline& p, std::vector<Sequence*>& seqs, const CacheOp& op) {
    switch (op.kind) {
        case CacheOp::Kind::CopyIn: p.clone_in_cache(seqs); return;
        case CacheOp::Kind::CopyOut: base::panic("internal error: entered unreachable code: Unreachable PRE cache op.");
        case CacheOp::Kind::Reset: p.reset_model_cache(seqs, op.reset_request_state, false, op.load_preallocated); return;
        case CacheOp::Kind::NoOp: return;
    }
}

void run_after_forward(Pipeline& p, std::vector<Sequence*>& seqs, const CacheOp& op) {
    switch (op.kind) {
        case CacheOp::Kind::CopyIn: base::panic("internal error: entered unreachable code: Unreachable POST cache op.");
        case CacheOp::Kind::CopyOut: p.clone_out_cache(seqs); return;
        case CacheOp::Kind::Reset: p.reset_model_cache(seqs, op.reset_request_state, false, op.load_preallocated); return;
        case CacheOp::Kind::NoOp: return;
    }
}

// Hybrid models read the batch's recurrent-state slots during the forward pass.
void store_recurrent_slots(Pipeline& p, const std::vector<Sequence*>& seqs) {
    ModelCache& cache = p.cache();
    if (cache.kind() != ModelCache::Kind::Hybrid) return;
    HybridCacheGuard hybrid = cache.hybrid();
    const std::optional<tensor::Device> device = hybrid->first_recurrent_device();
    if (!device) return;
    for (std::size_t i = 0; i < seqs.size(); ++i)
        if (!seqs[i]->recurrent_state_idx())
            base::fail("Sequence {} of a hybrid-model batch has no recurrent-state slot", seqs[i]->id());
    std::vector<std::uint32_t> slots = pipeline::collect_recurrent_slots(seqs);
    tensor::Tensor indices;
    try {
        indices = tensor::from_vector(slots, {slots.size()}, *device);
    } catch (const base::Error&) {
        return;  // the slots stored before stay
    }
    hybrid->replace_stored_tensor(std::move(indices));
}

StepInputs build_inputs(Pipeline& p, std::vector<Sequence*>& seqs, bool is_prompt, bool return_raw_logits,
                        std::optional<PagedStepMetadata> paged) {
    const std::shared_ptr<Processor> processor = p.request_processor();
    const std::shared_ptr<const InputsProcessor> inputs = processor->inputs_processor();
    if (!inputs) base::panic("the request processor has no inputs processor");
    return inputs->build_step_inputs({.sequences = seqs,
                                      .tokenizer = p.tokenizer(),
                                      .is_prompt = is_prompt,
                                      .is_xlora = p.metadata()->is_xlora,
                                      .device = p.device(),
                                      .no_kv_cache = p.metadata()->no_kv_cache,
                                      .return_raw_logits = return_raw_logits,
                                      .processor_config = p.processor_config(),
                                      .paged_metadata = std::move(paged),
                                      .mapper = p.layer_mapper()});
}

}  // namespace

StepDuration Pipeline::step(std::vector<Sequence*>& sequences, bool is_prompt, bool return_raw_logits,
                            PrefixCacher& prefix_cacher, bool eos_stop_disabled, SharedRng rng,
                            StepCacheMode cache_mode) {
    if (sequences.empty()) return StepDuration::zero();
    const DefaultCacheOps* ops = std::get_if<DefaultCacheOps>(&cache_mode);
    std::optional<PagedStepMetadata> paged;
    if (ops == nullptr) {
        paged = std::move(std::get<PagedStepMetadata>(cache_mode));
        store_recurrent_slots(*this, sequences);
    }
    StepInputs inputs = build_inputs(*this, sequences, is_prompt, return_raw_logits, std::move(paged));

    const std::size_t n = sequences.size();
    std::vector<std::optional<ForwardResult>> sequence_results(n);
    std::vector<std::vector<std::optional<tensor::Tensor>>> sequence_raw_logits(n, std::vector<std::optional<tensor::Tensor>>(1));
    std::vector<std::optional<tensor::Tensor>> sequence_embeddings(n);
    StepDuration execution_time{0};

    if (ops) run_before_forward(*this, sequences, ops->before_forward);
    {
        const auto t0 = Clock::now();
        ForwardResult result = run_forward(inputs.inputs, return_raw_logits);
        execution_time += since(t0);
        const tensor::Device cpu = tensor::Device::cpu();
        for (std::size_t row = 0; row < inputs.sequence_indices.size(); ++row) {
            const std::size_t s = inputs.sequence_indices[row];
            if (s >= n) base::panicf("index out of bounds: the len is {} but the index is {}", n, s);
            if (const auto* raw = std::get_if<RawLogitsResult>(&result)) {
                sequence_raw_logits[s][0] = raw->logits.get(row).to_device(cpu);
            } else if (const auto* emb = std::get_if<EmbeddingsResult>(&result)) {
                sequence_embeddings[s] = emb->embeddings.get(row).to_device(cpu);
            } else {
                sequence_results[s] = pipeline::select_sequence(result, row);
            }
        }
    }
    if (ops) run_after_forward(*this, sequences, ops->after_forward);

    const auto t = Clock::now();
    if (sequence_raw_logits.front().front()) {
        pipeline::send_raw_logits_response(sequences, pipeline::collect_raw_logits(std::move(sequence_raw_logits)));
        return execution_time + since(t);
    }
    if (sequence_embeddings.front()) {
        pipeline::send_embedding_response(sequences,
                                          pipeline::collect_embedding_vectors(std::move(sequence_embeddings)));
        return execution_time + since(t);
    }
    std::vector<ForwardResult> results = pipeline::collect_forward_results(std::move(sequence_results), n > 1);
    if (std::holds_alternative<CausalGenerationResult>(results.front())) {
        sample_causal_gen(sequences, pipeline::collect_generation_logits(std::move(results), ops == nullptr),
                          prefix_cacher, eos_stop_disabled, std::move(rng));
    } else if (std::holds_alternative<ImageResult>(results.front())) {
        pipeline::send_image_response(sequences, pipeline::collect_first_images(std::move(results)));
    } else if (std::holds_alternative<SpeechResult>(results.front())) {
        std::vector<std::uint64_t> rates = pipeline::collect_speech_rates(results);
        std::vector<std::uint64_t> channels = pipeline::collect_speech_channels(results);
        pipeline::send_speech_response(sequences, pipeline::collect_speech_pcms(std::move(results)), std::move(rates),
                                       std::move(channels));
    } else {
        base::panic("internal error: entered unreachable code");
    }
    return execution_time + since(t);
}

}  // namespace velto_nimbrel_core
