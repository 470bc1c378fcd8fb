#pragma once
// What the engine needs of the tool-call and reasoning parsers. The parsers
// themselves (tool-call syntaxes, think tags, the harmony format) implement
// these interfaces; sequences hold them and finishing calls them.

#include "platform/constraint/constraint.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

// One tool call found in a model's output.
struct ToolCallRecord {
    std::uint64_t index = 0;  // position among the calls of its choice, from 0
    std::string id;           // "call-" and a fresh UUID
    std::string name;
    std::string arguments;
};

struct ToolCallPrefix {
    bool could_be_tool_call = false;  // the text can still be or become a tool call
    bool complete = false;            // a tool call is complete in it
};

struct ParsedToolCalls {
    // The text left over: none when at least one call was found.
    std::optional<std::string> remaining;
    std::vector<ToolCallRecord> calls;
};

// Built from a request's tool definitions and shared by the request's sequences.
class ToolCallMatcher {
public:
    virtual ~ToolCallMatcher() = default;
    // Throws base::Error with the parser's message.
    virtual ToolCallPrefix is_tool_call_prefix(std::string_view text) const = 0;
    virtual ParsedToolCalls parse_tool_calls(std::string_view text) const = 0;
    // The grammar for the rest of a tool call that starts in `text`, if any.
    virtual std::optional<constraint::GrammarSet> tool_call_grammar_for_text(std::string_view text) const = 0;
    // The grammar for the arguments of the tool a recipient names ("functions." removed).
    virtual std::optional<constraint::GrammarSet> tool_call_grammar_for_recipient(
        std::optional<std::string_view> recipient) const = 0;
};

// Without a matcher the whole text is left over and no call is found.
ParsedToolCalls parse_tool_calls_from_output(const ToolCallMatcher* matcher, std::string_view text);

enum class ReasoningParserKind : std::uint8_t { None, Tag, Harmony };

// A per-sequence parser that splits output into content and reasoning.
class ReasoningParser {
public:
    virtual ~ReasoningParser() = default;
    virtual ReasoningParserKind kind() const = 0;
    // Harmony only: each accepted token id.
    virtual void process_token(std::uint32_t token) = 0;
    virtual void process_text(std::string_view bytes) = 0;
    // The output has ended: flush held text, build tool calls.
    virtual void finalize() = 0;
    virtual std::optional<std::string> take_content_delta() = 0;
    virtual std::optional<std::string> take_reasoning_delta() = 0;
    virtual std::optional<std::string> content() const = 0;
    virtual std::optional<std::string> reasoning_content() const = 0;
    virtual bool has_tool_calls() const = 0;
    // Each with id, name and arguments; the caller numbers them.
    virtual std::vector<ToolCallRecord> take_tool_calls() = 0;
    virtual bool take_tool_call_started() = 0;
    virtual std::optional<std::string> pending_tool_call_recipient() const = 0;
};

}  // namespace velto_nimbrel_core
