#pragma once
// Which reasoning format a model writes, read from its chat template, and the
// parser each new sequence gets for it: harmony, channel tags
// ("<|channel>" ... "<channel|>") or think tags ("<think>" ... "</think>").
//
//     auto setup = make_reasoning_setup(parsers);   // engine::EngineOptions::reasoning_setup
//     setup(pipeline, sequence);                     // at request intake, pipeline locked

#include "velto-nimbrel-core/output_parsing.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core {

class Pipeline;
class Sequence;
namespace pipeline::chat_template {
struct ChatTemplate;
}

namespace pipeline {

using chat_template::ChatTemplate;

// Every text of the record's template: the one template, or every value
// (names included) of every named template, in order.
std::vector<std::string> template_texts(const ChatTemplate& record);
bool template_is_harmony(const ChatTemplate& record);
bool template_has_channel_tags(const ChatTemplate& record);
// False for a harmony template.
bool template_has_think_tags(const ChatTemplate& record);
// The record's begin-of-sequence token text.
std::optional<std::string> option_text_to_owned(const ChatTemplate& record);

struct TagParserConfig {
    std::string start_tag;
    std::string end_tag;
    // Removed from the start of the reasoning once the start tag is seen.
    std::optional<std::string> reasoning_prefix;
    // Output beginning with this text enters reasoning without a start tag.
    std::optional<std::string> implicit_start_prefix;
    bool starts_in_reasoning = false;
    friend bool operator==(const TagParserConfig&, const TagParserConfig&) = default;
};

struct ReasoningParserChoice {
    ReasoningParserKind kind = ReasoningParserKind::None;
    std::optional<TagParserConfig> tag;  // Tag only
    // The sequence feeds the parser only text (not token ids).
    bool text_only = true;
    friend bool operator==(const ReasoningParserChoice&, const ReasoningParserChoice&) = default;
};

// The parser a sequence with this rendered prompt gets; none without a
// template or a recognised format. Harmony first, then channel tags, then
// think tags.
std::optional<ReasoningParserChoice> choose_reasoning_parser(const ChatTemplate* record, std::string_view prompt);

// The reasoning parsers of the chat-template layer.
struct ReasoningParsers {
    // Loads the process-wide harmony encoding once; throws base::Error.
    std::function<void()> prewarm_harmony_encoding;
    // A harmony parser over the loaded encoding; throws base::Error.
    std::function<std::unique_ptr<ReasoningParser>()> enable_harmony_mode;
    std::function<std::unique_ptr<ReasoningParser>(const TagParserConfig&)> tag_parser;
};

// Gives a new sequence the parser its pipeline's chat template calls for. A
// harmony parser that cannot be made is logged ("Failed to enable Harmony
// mode: ...") and the sequence goes on without one.
std::function<void(Pipeline&, Sequence&)> make_reasoning_setup(ReasoningParsers parsers);

}  // namespace pipeline
}  // namespace velto_nimbrel_core
