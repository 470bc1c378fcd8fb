#include "velto-nimbrel-core/pipeline/streaming.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "velto-nimbrel-core/pipeline/sampling.hpp"

#include <algorithm>

namespace velto_nimbrel_core::pipeline {
namespace {

template <typename Choice>
bool covers_every_open_choice(const SequenceGroup& group, const std::vector<Choice>& pending) {
    for (std::size_t i = 0; i < group.stream_ended.size(); ++i) {
        if (group.stream_ended[i]) continue;
        const bool has = std::any_of(pending.begin(), pending.end(), [&](const Choice& c) { return c.index == i; });
        if (!has) return false;
    }
    return true;
}

bool send_chat_chunk(Sequence& seq, std::vector<ChatChunkChoice>& pending, const std::optional<Usage>& usage,
                     const std::string& model) {
    ChatCompletionChunk chunk;
    chunk.id = std::to_string(seq.id());
    chunk.choices = std::move(pending);
    pending.clear();
    chunk.created = seq.creation_time();
    chunk.model = model;
    chunk.usage = usage;
    return seq.response_sender().send(std::move(chunk));
}

bool send_completion_chunk(Sequence& seq, std::vector<TextChunkChoice>& pending, const std::string& model) {
    TextCompletionChunk chunk;
    chunk.id = std::to_string(seq.id());
    chunk.choices = std::move(pending);
    pending.clear();
    chunk.created = seq.creation_time();
    chunk.model = model;
    return seq.response_sender().send(std::move(chunk));
}

}  // namespace

std::string replace_sentencepiece_spaces(std::string text) {
    static constexpr std::string_view kSpm = "\xE2\x96\x81";  // U+2581
    if (text.find(kSpm) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, kSpm.size(), kSpm) == 0) {
            out += ' ';
            i += kSpm.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string final_text(const Sequence& seq, const StopReason& reason) {
    const std::string& bytes = seq.completion_bytes();
    switch (reason.kind) {
        case StopReason::Kind::GeneratedImage:
        case StopReason::Kind::GeneratedSpeech:
            base::fail("Stop reason was `GeneratedImage`.");
        case StopReason::Kind::StopString:
            return trim_leading_whitespace(
                base::utf8::to_valid_lossy(std::string_view(bytes).substr(0, reason.completion_bytes_pos)));
        default:
            return trim_leading_whitespace(base::utf8::to_valid_lossy(bytes));
    }
}

std::optional<StreamDelta> take_stream_delta(const Sequence& seq, const std::optional<StopReason>& stop) {
    const std::string& bytes = seq.completion_bytes();
    const std::size_t start = std::min(seq.stream_idx(), bytes.size());
    std::size_t limit = bytes.size();
    const bool final = stop.has_value();
    if (final) {
        if (stop->kind == StopReason::Kind::StopString) limit = std::min(limit, stop->completion_bytes_pos);
    } else {
        for (const std::string& s : seq.stop_strings()) {
            // A whole stop string, or a tail that may still grow into one, is
            // not handed out before the stop check has decided.
            const std::size_t found = bytes.find(s, start);
            if (found != std::string::npos) limit = std::min(limit, found);
            for (std::size_t k = std::min(s.size() - (s.empty() ? 0 : 1), bytes.size() - start); k > 0; --k) {
                if (bytes.compare(bytes.size() - k, k, s, 0, k) == 0) {
                    limit = std::min(limit, bytes.size() - k);
                    break;
                }
            }
        }
    }
    limit = std::max(limit, start);
    std::string_view pending = std::string_view(bytes).substr(start, limit - start);
    if (!final) pending = pending.substr(0, base::utf8::complete_prefix(pending));
    std::string text = base::utf8::to_valid_lossy(pending);
    if (start == 0) text = trim_leading_whitespace(text);
    if (text.empty() && !final) return std::nullopt;
    return StreamDelta{std::move(text), start + pending.size()};
}

bool add_chat_chunk_and_send(SequenceGroup& group, Sequence& seq, std::optional<ChatChunkChoice> choice,
                             bool finished, const std::optional<Usage>& usage, const std::string& model) {
    bool ok = true;
    auto& pending = group.chat_streaming_chunks;
    if (choice) {
        const bool taken = std::any_of(pending.begin(), pending.end(),
                                       [&](const ChatChunkChoice& c) { return c.index == choice->index; });
        if (taken && group.is_streaming) ok = send_chat_chunk(seq, pending, std::nullopt, model) && ok;
        pending.push_back(std::move(*choice));
    }
    if (finished && seq.response_index() < group.stream_ended.size()) group.stream_ended[seq.response_index()] = true;
    if (group.is_streaming && !pending.empty() && covers_every_open_choice(group, pending))
        ok = send_chat_chunk(seq, pending, usage, model) && ok;
    return ok;
}

bool add_completion_chunk_and_send(SequenceGroup& group, Sequence& seq, std::optional<TextChunkChoice> choice,
                                   bool finished, const std::string& model) {
    bool ok = true;
    auto& pending = group.completion_streaming_chunks;
    if (choice) {
        const bool taken = std::any_of(pending.begin(), pending.end(),
                                       [&](const TextChunkChoice& c) { return c.index == choice->index; });
        if (taken && group.is_streaming) ok = send_completion_chunk(seq, pending, model) && ok;
        pending.push_back(std::move(*choice));
    }
    if (finished && seq.response_index() < group.stream_ended.size()) group.stream_ended[seq.response_index()] = true;
    if (group.is_streaming && !pending.empty() && covers_every_open_choice(group, pending))
        ok = send_completion_chunk(seq, pending, model) && ok;
    return ok;
}

ChatCompletion chat_completion_of(const SequenceGroup& group, const Sequence& seq, const std::string& model) {
    ChatCompletion c;
    c.id = std::to_string(seq.id());
    c.choices = group.choices;
    c.created = seq.creation_time();
    c.model = model;
    c.usage = group.usage();
    return c;
}

TextCompletion text_completion_of(const SequenceGroup& group, const Sequence& seq, const std::string& model) {
    TextCompletion c;
    c.id = std::to_string(seq.id());
    c.choices = group.ranked_completion_choices();
    c.created = seq.creation_time();
    c.model = model;
    c.usage = group.usage();
    return c;
}

void send_whole_answer_if_complete(SequenceGroup& group, Sequence& seq, const std::string& model) {
    bool ok = true;
    if (group.is_chat) {
        if (group.choices.size() == group.n_choices) ok = seq.response_sender().send(chat_completion_of(group, seq, model));
    } else if (group.completion_choices.size() == group.n_choices) {
        ok = seq.response_sender().send(text_completion_of(group, seq, model));
    }
    if (!ok) base::fail("channel closed");
}

}  // namespace velto_nimbrel_core::pipeline
