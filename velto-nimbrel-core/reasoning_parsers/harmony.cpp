#include "velto-nimbrel-core/reasoning_parsers/harmony.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/tools/matcher.hpp"

#include <mutex>

namespace velto_nimbrel_core::reasoning_parsers {
namespace {

namespace h = velto_openai_harmony;

std::mutex& encoding_mutex() {
    static std::mutex m;
    return m;
}

std::optional<h::HarmonyEncoding>& encoding_cell() {
    static std::optional<h::HarmonyEncoding> e;
    return e;
}

bool names_tool(const std::string& r) {
    return (r.size() > 9 && r.starts_with("functions.")) || (r.size() >= 8 && r.starts_with("browser.")) ||
           r == "python";
}

std::string call_name(const std::string& r) {
    return r.size() > 9 && r.starts_with("functions.") ? r.substr(10) : r;
}

std::optional<std::string> delta(const std::string& text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    std::string out = text.substr(pos);
    pos = text.size();
    return out;
}

}  // namespace

void prewarm_harmony_encoding() {
    std::lock_guard lock(encoding_mutex());
    if (encoding_cell()) return;
    try {
        encoding_cell().emplace(h::build_harmony_encoding());
    } catch (const base::Error& e) {
        throw base::Error(std::string("Failed to load Harmony encoding: ") + e.what());
    }
}

void set_harmony_encoding(const h::HarmonyEncoding& encoding) {
    std::lock_guard lock(encoding_mutex());
    encoding_cell().emplace(encoding);
}

std::unique_ptr<ReasoningParser> enable_harmony_mode() {
    std::optional<h::HarmonyEncoding> copy;
    {
        std::lock_guard lock(encoding_mutex());
        if (!encoding_cell()) base::panic("Harmony encoding not initialized. Call prewarm_harmony_encoding() first.");
        copy = *encoding_cell();
    }
    try {
        return std::make_unique<HarmonyReasoningParser>(h::HarmonyStreamParser(*copy, h::Role::Assistant));
    } catch (const base::Error& e) {
        throw base::Error(std::string("Failed to create Harmony parser: ") + e.what());
    }
}

HarmonyReasoningParser::HarmonyReasoningParser(h::HarmonyStreamParser stream) : stream_(std::move(stream)) {}

void HarmonyReasoningParser::complete_call() {
    if (!current_call_) return;
    tool_calls_.push_back(ToolCallRecord{0, "call_" + tools::new_uuid(), call_name(current_call_->recipient),
                                         std::move(current_call_->arguments)});
    current_call_.reset();
}

void HarmonyReasoningParser::process_token(std::uint32_t token) {
    try {
        stream_.parse_harmony_tokens(token);
    } catch (const base::Error&) {
    }
    std::optional<std::string> recipient;
    if (stream_.reading_content() && stream_.current_header()) {
        const auto& header = *stream_.current_header();
        if (header.channel == "analysis") channel_kind_ = 0;
        else if (header.channel == "commentary") channel_kind_ = 1;
        else if (header.channel == "final") channel_kind_ = 2;
        recipient = header.recipient;
    }
    // A new message reads its channel's text from its own start.
    const std::size_t message = stream_.messages().size();
    if (message != message_index_) {
        message_index_ = message;
        std::fill(std::begin(channel_pos_), std::end(channel_pos_), 0);
    }
    std::string text;
    try {
        text = stream_.current_content();
    } catch (const base::Error&) {
        return;
    }
    if (recipient && names_tool(*recipient)) {
        // The same recipient in a later message is a second call.
        if (current_call_ && current_call_->recipient == *recipient && current_call_->message == message) {
            current_call_->arguments = text;
            return;
        }
        complete_call();
        current_call_ = Call{*recipient, text, message};
        call_started_ = true;
        return;
    }
    if (!stream_.reading_content()) return;
    const int kind = std::min(channel_kind_, 2);
    std::string& target = kind == 0 ? analysis_ : kind == 1 ? commentary_ : final_;
    std::size_t& pos = channel_pos_[kind];
    if (text.size() > pos) {
        target.append(text, pos, std::string::npos);
        pos = text.size();
    }
}

void HarmonyReasoningParser::finalize() {
    try {
        stream_.parse_harmony_tokens(std::nullopt);
    } catch (const base::Error&) {
    }
    complete_call();
}

std::vector<ToolCallRecord> HarmonyReasoningParser::take_tool_calls() {
    complete_call();
    return std::exchange(tool_calls_, {});
}

std::optional<std::string> HarmonyReasoningParser::pending_tool_call_recipient() const {
    if (!current_call_) return std::nullopt;
    return current_call_->recipient;
}

std::optional<std::string> HarmonyReasoningParser::take_content_delta() { return delta(final_, content_read_); }

std::optional<std::string> HarmonyReasoningParser::take_reasoning_delta() {
    std::string out;
    if (auto a = delta(analysis_, analysis_read_)) out += *a;
    if (auto c = delta(commentary_, commentary_read_)) out += *c;
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> HarmonyReasoningParser::content() const {
    if (final_.empty()) return std::nullopt;
    return final_;
}

std::optional<std::string> HarmonyReasoningParser::reasoning_content() const {
    if (analysis_.empty() && commentary_.empty()) return std::nullopt;
    return analysis_ + commentary_;
}

}  // namespace velto_nimbrel_core::reasoning_parsers
