#pragma once
// Tool calls in generated text: the registry of model-family parsers, the
// per-request matcher, and the readers that turn finished or streaming text
// into calls.
//
//     auto matcher = ToolCallingMatcher::create(ToolChoice::automatic(), tools);
//     ToolCallPrefix p = matcher->is_tool_call_prefix(text_so_far);   // hold text back?
//     ParsedToolCalls out = matcher->parse_tool_calls(answer);        // content or calls

#include "velto-nimbrel-core/output_parsing.hpp"
#include "velto-nimbrel-core/tools/tool.hpp"

#include "platform/constraint/constraint.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::tools {

enum class ToolCallFormat : std::uint8_t { Qwen = 0, PythonTag = 1, ToolCallsPrefix = 2, DeepSeek = 3, Gemma4 = 4 };

class ToolCallParser {
public:
    virtual ~ToolCallParser() = default;
    // The family's marker is somewhere in the text.
    virtual bool detect(std::string_view text) const = 0;
    // The canonical JSON text of the calls (one call object or a list), none
    // when the family's form is absent; throws base::Error.
    virtual std::optional<std::string> extract(std::string_view text) const = 0;
    virtual ToolCallFormat format() const = 0;
    virtual constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view text) const = 0;
};

// Gemma 4, python tag, Qwen, "[TOOL_CALLS]", DeepSeek: the first to extract wins.
const std::vector<std::unique_ptr<ToolCallParser>>& tool_call_parsers();

// The first family's canonical text, or the text itself.
std::string canonicalize_tool_call_text(std::string_view text);
// `"arguments":"{...}"` written without escapes becomes an object.
std::string normalize_tool_arguments(std::string_view text);

class ToolCallingMatcher final : public ToolCallMatcher {
public:
    // Without `tools` no name is checked and no grammar is built.
    static std::shared_ptr<const ToolCallingMatcher> create(ToolChoice choice, std::optional<std::vector<Tool>> tools);

    const ToolChoice& tool_choice() const { return tool_choice_; }
    const std::optional<std::set<std::string>>& defined_names() const { return defined_names_; }
    const std::shared_ptr<const std::vector<Tool>>& tools() const { return tools_; }

    ToolCallPrefix is_tool_call_prefix(std::string_view text) const override;
    ParsedToolCalls parse_tool_calls(std::string_view text) const override;
    std::optional<constraint::GrammarSet> tool_call_grammar_for_text(std::string_view text) const override;
    std::optional<constraint::GrammarSet> tool_call_grammar_for_recipient(
        std::optional<std::string_view> recipient) const override;

    // The calls of the text with fresh ids; unknown tools dropped. Throws base::Error.
    std::vector<ToolCallRecord> make_tool_call_records(std::string_view text) const;

private:
    ToolChoice tool_choice_;
    std::optional<std::set<std::string>> defined_names_;
    std::shared_ptr<const std::vector<Tool>> tools_;
};

// The matcher of a request's tool definitions (JSON); throws base::Error for
// a definition that is no tool.
std::shared_ptr<const ToolCallingMatcher> request_tool_call_matcher(ToolChoice choice,
                                                                    const std::vector<json::Value>& definitions);

// A fresh lower-case, hyphenated version 4 UUID.
std::string new_uuid();
// "call-" and a fresh UUID.
std::string new_tool_call_id();

}  // namespace velto_nimbrel_core::tools
