#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"

#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::vision_models::gemma3n {

Gemma3nImageProcessor::Gemma3nImageProcessor(std::uint64_t image_seq_len, std::uint64_t audio_seq_len)
    : audio_soft_token_count(audio_seq_len) {
    image_sequence_text = "\n\n<start_of_image>";
    for (std::uint64_t i = 0; i < image_seq_len; ++i) image_sequence_text += "<image_soft_token>";
    image_sequence_text += "<end_of_image>\n\n";
}

StepInputs Gemma3nImageProcessor::build_step_inputs(StepInputsRequest request) const {
    if (request.is_xlora) throw base::Error("Cannot make inputs for X-LoRA vision model.");
    if (request.no_kv_cache) throw base::Error("Vision model must have kv cache.");
    if (!request.tokenizer) throw base::Error("Gemma3nImageProcessor requires a specified tokenizer.");
    if (!request.processor_config) base::panic("Need a PreProcessorConfig config.");

    std::vector<Sequence*>& sequences = request.sequences;
    bool has_images = false, has_audio = false;
    for (const Sequence* s : sequences) {
        const MultimodalInputs& m = s->multimodal();
        has_images = has_images || (m.input_images && !m.input_images->empty());
        has_audio = has_audio || (m.input_audios && !m.input_audios->empty());
    }
    // Media expansion needs the sequences' expansion record, which this
    // build does not keep: a step carrying media is refused, never run
    // with its media dropped.
    if (has_images && !supports_images) throw base::Error("This image processor does not support images.");
    if (has_images || (has_audio && supports_audio))
        throw base::Error("Gemma 3n image and audio inputs are not supported in this build.");

    PagedStepMetadata* paged = request.paged_metadata ? &*request.paged_metadata : nullptr;
    std::vector<std::span<const std::uint32_t>> lists;
    lists.reserve(sequences.size());
    for (const Sequence* s : sequences) lists.push_back(pipeline::step_tokens(*s));
    IndexedInputs r = request.is_prompt
                          ? pipeline::get_prompt_inputs(lists, sequences, request.device, request.last_n_context_len,
                                                        request.return_raw_logits, paged, request.mapper)
                          : pipeline::make_text_inputs(lists, sequences, request.device, false,
                                                       request.last_n_context_len, request.return_raw_logits, paged,
                                                       request.mapper);
    VisionModelInputs v;
    v.input_ids = std::move(r.inputs.input_ids);
    v.seqlen_offsets = std::move(r.inputs.seqlen_offsets);
    v.context_lens = std::move(r.inputs.context_lens);
    v.position_ids = std::move(r.inputs.position_ids);
    v.model_specific_args = ModelSpecificArgs::of(Gemma3nSpecificArgs{});
    v.paged_attn_meta = std::move(r.inputs.paged_attn_meta);
    v.flash_meta = std::move(r.inputs.flash_meta);
    return StepInputs{std::move(r.sequence_indices), ErasedInputs::of(std::move(v))};
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
