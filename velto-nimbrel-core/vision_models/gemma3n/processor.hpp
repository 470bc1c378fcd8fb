#pragma once
// The Gemma 3n request and inputs processors: every step's text inputs with
// the model's extra arguments (encoder-cache keys, audio features).
//
//   auto p = std::make_shared<Gemma3nProcessor>(Gemma3nImageProcessor(256, 188), special_tokens, TemplateAction::Keep);
//   StepInputs in = p->inputs_processor()->build_step_inputs({.sequences = seqs, .tokenizer = tok, .is_prompt = true});

#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::vision_models::gemma3n {

class Gemma3nImageProcessor final : public InputsProcessor {
public:
    Gemma3nImageProcessor(std::uint64_t image_seq_len, std::uint64_t audio_seq_len);

    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Vision; }

    // "\n\n<start_of_image>" + N x "<image_soft_token>" + "<end_of_image>\n\n".
    std::string image_sequence_text;
    std::size_t audio_soft_token_count = 188;
    bool supports_images = true;
    bool supports_audio = true;
};

class Gemma3nProcessor final : public Processor {
public:
    Gemma3nProcessor(Gemma3nImageProcessor inputs, std::vector<std::string> special_tokens, TemplateAction action)
        : inputs_(std::make_shared<const Gemma3nImageProcessor>(std::move(inputs))),
          special_tokens_(std::move(special_tokens)),
          action_(action) {}
    std::shared_ptr<const InputsProcessor> inputs_processor() const override { return inputs_; }
    std::vector<std::string> extra_special_tokens() const override { return special_tokens_; }
    TemplateAction template_action() const override { return action_; }

private:
    std::shared_ptr<const Gemma3nImageProcessor> inputs_;
    std::vector<std::string> special_tokens_;
    TemplateAction action_;
};

}  // namespace velto_nimbrel_core::vision_models::gemma3n
