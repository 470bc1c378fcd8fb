#include "velto-nimbrel-core/pipeline/tests/recording_pipeline.hpp"

#include <fmt/format.h>

namespace pipeline_tests {

StepInputs RecordingInputsProcessor::build_step_inputs(StepInputsRequest request) const {
    const std::vector<Sequence*>& sequences = request.sequences;
    owner_->calls.push_back("inputs");
    owner_->seen.push_back({request.is_prompt, request.is_xlora, request.no_kv_cache, request.return_raw_logits,
                            request.paged_metadata, request.mapper, request.processor_config, sequences.size()});
    if (owner_->inputs_error) owner_->inputs_error();
    StepInputs out;
    for (std::size_t i = 0; i < sequences.size(); ++i) out.sequence_indices.push_back(i);
    out.inputs = ErasedInputs::of(sequences.size());
    return out;
}

RecordingPipeline::RecordingPipeline() {
    forward = [](std::size_t n, bool raw) -> ForwardResult {
        if (raw) return RawLogitsResult{batch_logits(n)};
        return CausalGenerationResult{batch_logits(n)};
    };
}

void RecordingPipeline::reset_model_cache(std::vector<Sequence*>&, bool reset_request_state, bool alternate_caches,
                                          bool load_preallocated) {
    calls.push_back(fmt::format("reset(load={},request={},alternate={})", load_preallocated, reset_request_state,
                                alternate_caches));
}

ForwardResult RecordingPipeline::run_forward(const ErasedInputs& inputs, bool return_raw_logits) {
    calls.push_back(return_raw_logits ? "forward(raw)" : "forward");
    return forward(inputs.get<std::size_t>(), return_raw_logits);
}

void RecordingPipeline::sample_causal_gen(std::vector<Sequence*>&, std::vector<tensor::Tensor> logits, PrefixCacher&,
                                          bool, SharedRng) {
    calls.push_back("sample");
    if (on_sample) on_sample();
    for (const auto& l : logits) sampled_shapes.push_back(l.dims());
}

tensor::Tensor batch_logits(std::size_t n) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<float> row = fakes::peaked_logits(static_cast<std::uint32_t>(i + 1)).to_vec<float>();
        v.insert(v.end(), row.begin(), row.end());
    }
    return tensor::from_vector(v, {n, 1, fakes::kVocab});
}

}  // namespace pipeline_tests
