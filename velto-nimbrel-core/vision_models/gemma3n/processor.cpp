#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"

#include "velto-nimbrel-core/paged_attention/encoder_cache.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/sequence.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/audio_processing.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/inputs_processor.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tokenizers/tokenizer.hpp"

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using tensor::Tensor;

// Every occurrence of `from` in `text` replaced by `to`, left to right,
// matching only the original text.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out.append(text, at, hit - at).append(to);
    return out.append(text, at, std::string::npos);
}

// The maximal runs of `id` as (start, length).
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < ids.size();) {
        if (ids[i] != id) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < ids.size() && ids[j] == id) ++j;
        runs.emplace_back(i, j - i);
        i = j;
    }
    return runs;
}

std::vector<paged_attention::MediaCacheKey> paired_keys(const std::vector<std::uint32_t>& ids, std::uint32_t id,
                                                        const std::vector<std::uint64_t>& hashes,
                                                        std::string_view prefix) {
    auto runs = runs_of(ids, id);
    const std::size_t n = std::min(runs.size(), hashes.size());
    runs.resize(n);
    return paged_attention::make_image_cache_keys(runs, std::span(hashes).first(n), prefix);
}

// The prompt's placeholder expanded, re-tokenised and put in place of the
// sequence's tokens; the new ids.
std::vector<std::uint32_t> expand_prompt(Sequence& s, const tokenizers::Tokenizer& tokenizer,
                                         std::string_view placeholder, std::string_view replacement,
                                         const PagedStepMetadata* /*paged*/) {
    std::string text;
    try {
        text = tokenizer.decode(s.tokens(), false);
    } catch (const base::Error&) {
        throw base::Error("Detokenization failed!");
    }
    text = replace_all(text, placeholder, replacement);
    std::vector<std::uint32_t> ids;
    try {
        ids = tokenizer.encode_ids(text, false);
    } catch (const base::Error&) {
        throw base::Error("Tokenization failed!");
    }
    s.set_prompt(std::move(text));
    return ids;
}

// Media spans wholly inside the sequence's cached prefix.
std::size_t cached_spans(const Sequence& s) {
    const std::size_t cached = s.prefix_cache_len();
    if (cached == 0) return 0;
    std::size_t k = 0;
    for (const auto& m : s.multimodal().media_cache_keys) k += m.span_start + m.span_len <= cached;
    return k;
}

}  // namespace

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
    // The pipeline hands over its preprocessor configuration untyped.
    const auto& config = *static_cast<const PreProcessorConfig*>(request.processor_config.get());
    const tokenizers::Tokenizer& tokenizer = *request.tokenizer;
    const PagedStepMetadata* paged = request.paged_metadata ? &*request.paged_metadata : nullptr;
    const paged_attention::SharedKvCacheManager no_manager;
    const auto& manager = paged ? paged->kv_cache_manager : no_manager;

    std::vector<Sequence*>& sequences = request.sequences;
    bool has_images = false, has_audio = false, changed = false;
    for (const Sequence* s : sequences) {
        const MultimodalInputs& m = s->multimodal();
        has_images = has_images || (m.input_images && !m.input_images->empty());
        has_audio = has_audio || (m.input_audios && !m.input_audios->empty());
    }

    std::optional<Tensor> audio_mel, audio_mel_mask;
    if (has_audio && supports_audio) {
        const AudioFeatureParams params = AudioFeatureParams::from_config(config);
        std::string audio_text = "\n\n<start_of_audio>";
        for (std::size_t i = 0; i < audio_soft_token_count; ++i) audio_text += "<audio_soft_token>";
        audio_text += "<end_of_audio>\n\n";
        std::vector<Tensor> mels, masks;
        for (Sequence* s : sequences) {
            MultimodalInputs& m = s->multimodal();
            if (!m.input_audios) continue;
            std::vector<AudioInput> clips;
            if (m.prompt_expanded) std::swap(clips, *m.input_audios);
            else clips = *m.input_audios;
            if (clips.empty()) throw base::Error("No audios");
            for (const AudioInput& clip : clips) {
                try {
                    auto [mel, mask] = extract_audio_features(clip.samples, clip.sample_rate,
                                                              std::max<std::uint16_t>(clip.channels, 1), params,
                                                              request.device);
                    mels.push_back(std::move(mel));
                    masks.push_back(std::move(mask));
                } catch (const base::Error& e) {
                    throw base::Error(std::string("Audio processing failed: ") + e.what());
                }
            }
            if (!m.prompt_expanded) {
                s->replace_tokens(expand_prompt(*s, tokenizer, "<audio_soft_token>", audio_text, paged), manager);
                changed = true;
            }
        }
        if (!mels.empty()) {
            audio_mel = tensor::cat(mels, 0);
            audio_mel_mask = tensor::cat(masks, 0);
        }
    }

    std::optional<Tensor> pixel_values;
    if (has_images) {
        if (!supports_images) throw base::Error("This image processor does not support images.");
        std::vector<Tensor> kept;
        for (Sequence* s : sequences) {
            MultimodalInputs& m = s->multimodal();
            if (!m.input_images) throw base::Error("Need to have images by this point.");
            std::vector<DynamicImage> images;
            if (m.prompt_expanded) std::swap(images, *m.input_images);
            else images = *m.input_images;
            Tensor px;
            try {
                px = gemma3n_preprocess_images(images, config, request.device);
            } catch (const base::Error& e) {
                throw base::Error(std::string("Preprocessing failed: ") + e.what());
            }
            if (!m.prompt_expanded) {
                std::vector<std::uint32_t> ids =
                    expand_prompt(*s, tokenizer, "<image_soft_token>", image_sequence_text, paged);
                if (m.media_cache_keys.empty()) {
                    m.media_cache_keys = paired_keys(ids, kImageSoftToken, m.image_hashes, "img");
                    if (m.input_audios && !m.audio_hashes.empty())
                        for (auto& k : paired_keys(ids, kAudioSoftToken, m.audio_hashes, "audio"))
                            m.media_cache_keys.push_back(std::move(k));
                }
                s->replace_tokens(std::move(ids), manager);
                changed = true;
            }
            const std::size_t k = cached_spans(*s), n = images.empty() ? 0 : px.dim(0);
            if (k < n) kept.push_back(k == 0 ? px : px.narrow(0, k, n - k));
        }
        if (!kept.empty()) pixel_values = tensor::cat(kept, 0);
    }
    for (Sequence* s : sequences) s->multimodal().prompt_expanded = changed;

    std::vector<std::span<const std::uint32_t>> lists;
    lists.reserve(sequences.size());
    for (const Sequence* s : sequences) lists.push_back(pipeline::step_tokens(*s));
    PagedStepMetadata* step_paged = request.paged_metadata ? &*request.paged_metadata : nullptr;
    IndexedInputs r = request.is_prompt
                          ? pipeline::get_prompt_inputs(lists, sequences, request.device, request.last_n_context_len,
                                                        request.return_raw_logits, step_paged, request.mapper)
                          : pipeline::make_text_inputs(lists, sequences, request.device, false,
                                                       request.last_n_context_len, request.return_raw_logits,
                                                       step_paged, request.mapper);
    Gemma3nSpecificArgs args;
    if (request.is_prompt) {
        for (const Sequence* s : sequences) {
            const MultimodalInputs& m = s->multimodal();
            if (m.input_images) {
                const std::size_t k = cached_spans(*s);
                if (k < m.image_hashes.size())
                    args.image_hashes.insert(args.image_hashes.end(), m.image_hashes.begin() + k, m.image_hashes.end());
            }
            if (m.input_audios)
                args.audio_hashes.insert(args.audio_hashes.end(), m.audio_hashes.begin(), m.audio_hashes.end());
        }
    }
    args.audio_mel = std::move(audio_mel);
    args.audio_mel_mask = std::move(audio_mel_mask);

    VisionModelInputs v;
    v.input_ids = std::move(r.inputs.input_ids);
    v.seqlen_offsets = std::move(r.inputs.seqlen_offsets);
    v.context_lens = std::move(r.inputs.context_lens);
    v.position_ids = std::move(r.inputs.position_ids);
    if (request.is_prompt) v.pixel_values = std::move(pixel_values);
    v.model_specific_args = ModelSpecificArgs::of(std::move(args));
    v.paged_attn_meta = std::move(r.inputs.paged_attn_meta);
    v.flash_meta = std::move(r.inputs.flash_meta);
    return StepInputs{std::move(r.sequence_indices), ErasedInputs::of(std::move(v))};
}

}  // namespace velto_nimbrel_core::vision_models::gemma3n
