#include "velto-nimbrel-core/pipeline/response.hpp"

#include "platform/base/error.hpp"

#include <algorithm>

namespace velto_nimbrel_core::pipeline {
namespace {

// T1 to T4: with the group locked, the kind's send, then the state.
template <typename Send>
void send_and_finish(Sequence& seq, SequenceState finished, Send&& send) {
    auto lock = lock_group(*seq.group());
    if (!send(*seq.group())) base::fail("channel closed");
    seq.set_state(finished);
}

}  // namespace

void send_raw_logits_response(std::vector<Sequence*>& seqs, std::vector<std::vector<tensor::Tensor>> logits) {
    if (logits.size() != 1) base::fail("Raw response only supports batch size of 1.");
    if (seqs.size() != 1) base::panic("Raw response only supports batch size of 1.");
    Sequence& seq = *seqs.front();
    seq.add_raw_choice_to_group(logits.front());
    send_and_finish(seq, SequenceState::done(StopReason::length(0)), [&](SequenceGroup& g) {
        if (g.raw_choices.size() != g.n_choices) return true;
        if (g.raw_choices.size() != 1) base::panic("a raw-logits group holds exactly one choice");
        const auto& [l, tokens] = g.raw_choices.front();
        return seq.response_sender().send(RawAnswer{l, tokens});
    });
}

void send_image_response(std::vector<Sequence*>& seqs, std::vector<DynamicImage> images) {
    if (seqs.size() != images.size())
        base::fail("Input seqs len ({}) does not match images generated len ({})", seqs.size(), images.size());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        Sequence& seq = *seqs[i];
        ImageChoice choice;
        if ((static_cast<std::uint8_t>(seq.multimodal().image_gen_response_format) & 1) == 0) {
            const std::string path = seq.multimodal().image_output.value_or(generated_image_file_name());
            write_png(images[i], path);
            choice.url = path;
        } else {
            std::vector<std::uint8_t> png;
            try {
                png = encode_png(images[i]);
            } catch (const base::Error& e) {
                base::panicf("Failed to encode image: {}", e.what());
            }
            choice.b64_data = "data:image/png;base64," + base64_encode(png);
        }
        seq.add_image_choice_to_group(std::move(choice));
        send_and_finish(seq, SequenceState::done(StopReason::generated_image()), [&](SequenceGroup& g) {
            if (g.image_choices.size() != g.n_choices) return true;
            return seq.response_sender().send(ImageAnswer{seq.creation_time(), g.image_choices});
        });
    }
}

void send_speech_response(std::vector<Sequence*>& seqs, std::vector<std::shared_ptr<const std::vector<float>>> pcms,
                          std::vector<std::uint64_t> rates, std::vector<std::uint64_t> channels) {
    if (seqs.size() != pcms.size())
        base::fail("Input seqs len ({}) does not match pcms generated len ({})", seqs.size(), pcms.size());
    const std::size_t n = std::min({seqs.size(), pcms.size(), rates.size(), channels.size()});
    for (std::size_t i = 0; i < n; ++i) {
        Sequence& seq = *seqs[i];
        seq.add_speech_pcm_to_group(pcms[i], rates[i], channels[i]);
        send_and_finish(seq, SequenceState::done(StopReason::generated_speech()), [&](SequenceGroup& g) {
            if (g.speech_pcms.size() != 1) base::panic("a speech group holds exactly one PCM entry");
            const auto& e = g.speech_pcms.front();
            return seq.response_sender().send(SpeechAnswer{e.pcm, e.rate, e.channels});
        });
    }
}

void send_embedding_response(std::vector<Sequence*>& seqs, std::vector<std::vector<float>> embeddings) {
    if (seqs.size() != embeddings.size()) base::fail("Number of embeddings must match number of sequences..");
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        Sequence& seq = *seqs[i];
        seq.add_embedding_choice_to_group(std::move(embeddings[i]));
        send_and_finish(seq, SequenceState::done(StopReason::length(0)), [&](SequenceGroup& g) {
            if (g.embedding_choices.size() != g.n_choices) return true;
            if (g.embedding_choices.size() != 1) base::panic("an embedding group holds exactly one vector");
            return seq.response_sender().send(
                EmbeddingsAnswer{g.embedding_choices.front(), g.total_prompt_toks, g.total_toks});
        });
    }
}

}  // namespace velto_nimbrel_core::pipeline
