#pragma once
// The request processor every multimodal architecture starts from: its extra
// special tokens and, per call, a fresh inputs-processor record copied from
// the processor's values (LLaVA shares the one record it holds). The models
// register it, or their own, with `register_multimodal_processor_factory`.
//
//   register_multimodal_processor_factory(MultimodalLoaderKind::Gemma3n, make_arch_processor);
//   auto record = dynamic_cast<const ArchInputsProcessor&>(*processor->inputs_processor()).record();

#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velto_nimbrel_core {

// "\n\n<start_of_image>" + n x "<image_soft_token>" + "<end_of_image>\n\n".
std::string gemma3n_full_image_sequence(std::uint64_t n);

// What an architecture's inputs processor is built from.
struct InputsRecord {
    ProcessorInputs inputs;
    std::string full_image_sequence;  // Gemma 3n
    std::uint64_t image_tokens = 0;   // Gemma 4: pooling kernel² x the second token count
    std::uint64_t image_seq_len = 0;  // Idefics 3: the processor's, else 169
};

class ArchInputsProcessor final : public InputsProcessor {
public:
    explicit ArchInputsProcessor(InputsRecord record) : record_(std::move(record)) {}
    const InputsRecord& record() const { return record_; }
    // The per-step inputs belong to the architecture's model; throws base::Error.
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Vision; }

private:
    InputsRecord record_;
};

class ArchProcessor final : public Processor {
public:
    explicit ArchProcessor(ProcessorInputs inputs);
    // A new record per call; LLaVA's shared one.
    std::shared_ptr<const InputsProcessor> inputs_processor() const override;
    std::vector<std::string> extra_special_tokens() const override;
    TemplateAction template_action() const override;

private:
    ProcessorInputs inputs_;
    std::shared_ptr<const InputsProcessor> shared_;  // LLaVA
};

std::shared_ptr<const Processor> make_arch_processor(const ProcessorInputs& inputs);

}  // namespace velto_nimbrel_core
