#pragma once
// Request processors of the speech and diffusion pipelines, whose inputs are
// the sequences' prompt texts. Neither takes chat messages.

#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <string>
#include <vector>

namespace velto_nimbrel_core {

// The inputs of a speech step: every sequence's prompt text, in batch order.
using SpeechInputs = std::vector<std::string>;

// The inputs of a diffusion step: every prompt and the first sequence's
// parameters; `sizes` holds each prompt's own (a sequence without any takes
// the first one's).
struct DiffusionInputs {
    std::vector<std::string> prompts;
    DiffusionParams params;
    std::vector<DiffusionParams> sizes;
};

class SpeechInputsProcessor final : public InputsProcessor {
public:
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Text; }
};

// Fails with "Diffusion model params must be present" when the first
// sequence carries none.
class DiffusionInputsProcessor final : public InputsProcessor {
public:
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Text; }
};

// `process` refuses: "SpeechProcessor::process should not be used. It does not expect chat messages."
class SpeechProcessor final : public Processor {
public:
    ProcessedPrompt process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                            bool add_special_tokens, std::optional<bool> enable_thinking,
                            std::optional<ReasoningEffort> reasoning_effort, const ToolDefinitions& tools) override;
    std::shared_ptr<const InputsProcessor> inputs_processor() const override;
    TemplateAction template_action() const override { return TemplateAction::FlattenText; }
};

// `process` refuses: "DiffusionProcessor::process should not be used. It does not expect chat messages."
class DiffusionProcessor final : public Processor {
public:
    ProcessedPrompt process(Pipeline& pipeline, const ChatMessages& messages, bool add_generation_prompt,
                            bool add_special_tokens, std::optional<bool> enable_thinking,
                            std::optional<ReasoningEffort> reasoning_effort, const ToolDefinitions& tools) override;
    std::shared_ptr<const InputsProcessor> inputs_processor() const override;
    TemplateAction template_action() const override { return TemplateAction::FlattenText; }
};

}  // namespace velto_nimbrel_core
