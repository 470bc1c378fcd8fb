#pragma once
// Splits a sequence's output into reasoning and content at a start tag and
// an end tag ("<think>" ... "</think>", "<|channel>" ... "<channel|>").
//
//     TagReasoningParser p("<think>", "</think>");
//     p.process_text(token_bytes);            // per generated token
//     auto delta = p.take_content_delta();    // per streamed chunk
//     p.finalize();                           // at the end

#include "velto-nimbrel-core/output_parsing.hpp"
#include "velto-nimbrel-core/pipeline/reasoning.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velto_nimbrel_core::reasoning_parsers {

class TagReasoningParser final : public ReasoningParser {
public:
    TagReasoningParser(std::string start_tag, std::string end_tag);
    explicit TagReasoningParser(const pipeline::TagParserConfig& config);
    // "<|channel>" ... "<channel|>", dropping "thought\n" after the start tag.
    static TagReasoningParser channel_tags();
    // The same, and output that begins with "thought\n" is reasoning already.
    static TagReasoningParser channel_tags_thinking();

    ReasoningParserKind kind() const override { return ReasoningParserKind::Tag; }
    void process_token(std::uint32_t) override {}
    void process_text(std::string_view bytes) override;
    void finalize() override;
    std::optional<std::string> take_content_delta() override;
    std::optional<std::string> take_reasoning_delta() override;
    std::optional<std::string> content() const override;
    std::optional<std::string> reasoning_content() const override;
    bool has_tool_calls() const override { return false; }
    std::vector<ToolCallRecord> take_tool_calls() override { return {}; }
    bool take_tool_call_started() override { return false; }
    std::optional<std::string> pending_tool_call_recipient() const override { return std::nullopt; }

private:
    void process(std::string_view text);
    // Moves all of `pending` but a tail that may begin `tag` into `side`;
    // true when everything is held.
    void release_before_partial(const std::string& tag, std::string& side);

    std::string start_tag_;
    std::string end_tag_;
    std::string content_;
    std::string reasoning_;
    std::string pending_;
    std::string utf8_tail_;
    std::optional<std::string> implicit_start_;
    std::optional<std::string> strip_after_start_;
    std::size_t content_read_pos_ = 0;
    std::size_t reasoning_read_pos_ = 0;
    bool expect_implicit_start_ = false;
    bool strip_pending_ = false;
    bool in_reasoning_ = false;
};

// The parsers the engine gives new sequences (harmony, tags).
pipeline::ReasoningParsers default_reasoning_parsers();

}  // namespace velto_nimbrel_core::reasoning_parsers
