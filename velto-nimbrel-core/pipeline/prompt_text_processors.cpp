#include "velto-nimbrel-core/pipeline/prompt_text_processors.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core {
namespace {

StepInputs indexed(const std::vector<Sequence*>& sequences, ErasedInputs inputs) {
    StepInputs out;
    for (std::size_t i = 0; i < sequences.size(); ++i) out.sequence_indices.push_back(i);
    out.inputs = std::move(inputs);
    return out;
}

std::vector<std::string> prompts_of(const std::vector<Sequence*>& sequences) {
    std::vector<std::string> prompts;
    prompts.reserve(sequences.size());
    for (const Sequence* s : sequences) prompts.push_back(s->prompt());
    return prompts;
}

}  // namespace

StepInputs SpeechInputsProcessor::build_step_inputs(StepInputsRequest request) const {
    std::vector<Sequence*>& sequences = request.sequences;
    return indexed(sequences, ErasedInputs::of(SpeechInputs(prompts_of(sequences))));
}

StepInputs DiffusionInputsProcessor::build_step_inputs(StepInputsRequest request) const {
    std::vector<Sequence*>& sequences = request.sequences;
    if (sequences.empty() || !sequences.front()->multimodal().diffusion_params)
        base::fail("Diffusion model params must be present");
    DiffusionInputs in{prompts_of(sequences), *sequences.front()->multimodal().diffusion_params, {}};
    for (const Sequence* s : sequences) in.sizes.push_back(s->multimodal().diffusion_params.value_or(in.params));
    return indexed(sequences, ErasedInputs::of(std::move(in)));
}

ProcessedPrompt SpeechProcessor::process(Pipeline&, const ChatMessages&, bool, bool, std::optional<bool>,
                                         std::optional<ReasoningEffort>, const ToolDefinitions&) {
    base::fail("SpeechProcessor::process should not be used. It does not expect chat messages.");
}

std::shared_ptr<const InputsProcessor> SpeechProcessor::inputs_processor() const {
    return std::make_shared<const SpeechInputsProcessor>();
}

ProcessedPrompt DiffusionProcessor::process(Pipeline&, const ChatMessages&, bool, bool, std::optional<bool>,
                                            std::optional<ReasoningEffort>, const ToolDefinitions&) {
    base::fail("DiffusionProcessor::process should not be used. It does not expect chat messages.");
}

std::shared_ptr<const InputsProcessor> DiffusionProcessor::inputs_processor() const {
    return std::make_shared<const DiffusionInputsProcessor>();
}

}  // namespace velto_nimbrel_core
