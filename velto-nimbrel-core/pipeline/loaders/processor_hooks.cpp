#include "velto-nimbrel-core/pipeline/loaders/processor_hooks.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core {
namespace {

using K = MultimodalLoaderKind;

bool shares_one_record(K kind) { return kind == K::Llava || kind == K::LlavaNext; }

InputsRecord build_record(const ProcessorInputs& inputs) {
    InputsRecord r{inputs, {}, 0, 0};
    if (const auto* g = std::get_if<processor_inputs::Gemma3n>(&inputs.values))
        r.full_image_sequence = gemma3n_full_image_sequence(g->image_seq_len);
    if (const auto* g = std::get_if<processor_inputs::Gemma4>(&inputs.values))
        r.image_tokens = g->pooling_kernel_size * g->pooling_kernel_size * g->video_max_soft_tokens;
    if (const auto* i = std::get_if<processor_inputs::Idefics3>(&inputs.values))
        r.image_seq_len = i->processor.image_seq_len.value_or(169);
    return r;
}

}  // namespace

std::string gemma3n_full_image_sequence(std::uint64_t n) {
    std::string s = "\n\n<start_of_image>";
    for (std::uint64_t i = 0; i < n; ++i) s += "<image_soft_token>";
    return s + "<end_of_image>\n\n";
}

StepInputs ArchInputsProcessor::build_step_inputs(StepInputsRequest) const {
    base::fail("The {} inputs processor is not available in this build.",
               multimodal_architecture_name(record_.inputs.kind));
}

ArchProcessor::ArchProcessor(ProcessorInputs inputs) : inputs_(std::move(inputs)) {
    if (shares_one_record(inputs_.kind)) shared_ = std::make_shared<const ArchInputsProcessor>(build_record(inputs_));
}

std::shared_ptr<const InputsProcessor> ArchProcessor::inputs_processor() const {
    if (shared_) return shared_;
    return std::make_shared<const ArchInputsProcessor>(build_record(inputs_));
}

std::vector<std::string> ArchProcessor::extra_special_tokens() const {
    return multimodal_extra_special_tokens(inputs_.kind);
}

TemplateAction ArchProcessor::template_action() const { return multimodal_template_action(inputs_.kind); }

std::shared_ptr<const Processor> make_arch_processor(const ProcessorInputs& inputs) {
    return std::make_shared<const ArchProcessor>(inputs);
}

}  // namespace velto_nimbrel_core
