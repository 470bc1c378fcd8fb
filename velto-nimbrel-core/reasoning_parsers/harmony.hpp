#pragma once
// The reasoning parser of gpt-oss models: generated ids are read as harmony
// messages; the analysis and commentary channels are reasoning, the final
// channel (and any other) is content, and messages to tools are tool calls.

#include "velto-nimbrel-core/output_parsing.hpp"

#include "velto-openai-harmony/encoding.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::reasoning_parsers {

// Builds the process-wide encoding once; throws base::Error
// ("Failed to load Harmony encoding: ...") and may be called again.
void prewarm_harmony_encoding();
// Installs an encoding already built (tests, a vocabulary of the caller's).
void set_harmony_encoding(const velto_openai_harmony::HarmonyEncoding& encoding);

class HarmonyReasoningParser final : public ReasoningParser {
public:
    explicit HarmonyReasoningParser(velto_openai_harmony::HarmonyStreamParser stream);

    ReasoningParserKind kind() const override { return ReasoningParserKind::Harmony; }
    void process_token(std::uint32_t token) override;
    void process_text(std::string_view) override {}
    void finalize() override;
    std::optional<std::string> take_content_delta() override;
    std::optional<std::string> take_reasoning_delta() override;
    std::optional<std::string> content() const override;
    std::optional<std::string> reasoning_content() const override;
    bool has_tool_calls() const override { return current_call_.has_value() || !tool_calls_.empty(); }
    // Ids "call_" and a UUID.
    std::vector<ToolCallRecord> take_tool_calls() override;
    bool take_tool_call_started() override { return std::exchange(call_started_, false); }
    std::optional<std::string> pending_tool_call_recipient() const override;

private:
    struct Call {
        std::string recipient;
        std::string arguments;
        std::size_t message = 0;  // the message it belongs to
    };
    void complete_call();

    velto_openai_harmony::HarmonyStreamParser stream_;
    std::string analysis_, commentary_, final_;
    std::vector<ToolCallRecord> tool_calls_;
    std::optional<Call> current_call_;
    std::size_t channel_pos_[3] = {0, 0, 0};
    std::size_t message_index_ = 0;  // messages completed when the positions were last reset
    std::size_t analysis_read_ = 0, commentary_read_ = 0, content_read_ = 0;
    bool call_started_ = false;
    int channel_kind_ = 3;
};

// A new parser over the process-wide encoding; throws base::Error.
std::unique_ptr<ReasoningParser> enable_harmony_mode();

}  // namespace velto_nimbrel_core::reasoning_parsers
