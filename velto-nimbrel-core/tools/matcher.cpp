#include "velto-nimbrel-core/tools/matcher.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader_impl.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/tools/called_function.hpp"
#include "velto-nimbrel-core/tools/grammar.hpp"
#include "velto-nimbrel-core/tools/parsers/parsers.hpp"
#include "velto-nimbrel-core/tools/text.hpp"

#include <uuid/uuid.h>

namespace velto_nimbrel_core::tools {
namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::tools";

class Gemma4Parser final : public ToolCallParser {
public:
    bool detect(std::string_view t) const override { return base::contains(t, "<|tool_call>"); }
    std::optional<std::string> extract(std::string_view t) const override { return parsers::parse_gemma4_tool_calls(t); }
    ToolCallFormat format() const override { return ToolCallFormat::Gemma4; }
    constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view) const override {
        return parsers::build_gemma4_tool_call_grammar(tools);
    }
};

class PythonTagParser final : public ToolCallParser {
public:
    static constexpr std::string_view kMarker = "<|python_tag|>";
    bool detect(std::string_view t) const override { return base::contains(t, kMarker); }
    std::optional<std::string> extract(std::string_view t) const override {
        if (!t.starts_with(kMarker)) return std::nullopt;
        return std::string(t.substr(kMarker.size()));
    }
    ToolCallFormat format() const override { return ToolCallFormat::PythonTag; }
    constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view) const override {
        return build_tool_call_grammar("start: @json_body", tools, "parameters", false);
    }
};

class QwenParser final : public ToolCallParser {
public:
    bool detect(std::string_view t) const override { return base::contains(t, "<tool_call>"); }
    std::optional<std::string> extract(std::string_view t) const override { return parsers::extract_qwen_tool_call(t); }
    ToolCallFormat format() const override { return ToolCallFormat::Qwen; }
    constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view) const override {
        return build_tool_call_grammar("start: @json_body </tool_call>", tools, "arguments", false);
    }
};

class ToolCallsPrefixParser final : public ToolCallParser {
public:
    static constexpr std::string_view kMarker = "[TOOL_CALLS]";
    bool detect(std::string_view t) const override { return base::contains(t, kMarker); }
    std::optional<std::string> extract(std::string_view t) const override {
        if (!t.starts_with("[TOOL_CALLS][") || t.size() <= 13 || !t.ends_with("]")) return std::nullopt;
        return std::string(t.substr(kMarker.size()));
    }
    ToolCallFormat format() const override { return ToolCallFormat::ToolCallsPrefix; }
    constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view) const override {
        return build_tool_call_grammar("start: @json_body", tools, "arguments", true);
    }
};

class DeepSeekParser final : public ToolCallParser {
public:
    bool detect(std::string_view t) const override { return base::contains(t, parsers::kDeepSeekCallBegin); }
    std::optional<std::string> extract(std::string_view t) const override {
        return parsers::extract_deepseek_tool_calls(t);
    }
    ToolCallFormat format() const override { return ToolCallFormat::DeepSeek; }
    constraint::GrammarSet grammar(const std::vector<Tool>& tools, std::string_view text) const override {
        return parsers::deepseek_tool_call_grammar(tools, text);
    }
};

// A probe of the text as one call or as a list: success, cut off, or neither.
enum class Probe { Complete, CutOff, Inconclusive };

template <typename Read>
Probe probe(std::string_view text, Read read) {
    if (trim_unicode(text).empty()) return Probe::Inconclusive;
    try {
        read(text);
        return Probe::Complete;
    } catch (const json::Error& e) {
        return ended_too_early(e) ? Probe::CutOff : Probe::Inconclusive;
    }
}

std::optional<std::vector<CalledFunctionParameters>> read_calls(std::string_view text) {
    try {
        return std::vector<CalledFunctionParameters>{parse_single_tool_call(text)};
    } catch (const json::Error&) {
    }
    try {
        return parse_tool_call_list(text);
    } catch (const json::Error&) {
    }
    return std::nullopt;
}

std::string names_debug(const std::set<std::string>& names) {
    std::vector<std::string> quoted;
    for (const std::string& n : names) quoted.push_back(json::detail::debug_quote(n));
    return "{" + base::join(quoted, ", ") + "}";
}

}  // namespace

const std::vector<std::unique_ptr<ToolCallParser>>& tool_call_parsers() {
    static const std::vector<std::unique_ptr<ToolCallParser>> registry = [] {
        std::vector<std::unique_ptr<ToolCallParser>> r;
        r.push_back(std::make_unique<Gemma4Parser>());
        r.push_back(std::make_unique<PythonTagParser>());
        r.push_back(std::make_unique<QwenParser>());
        r.push_back(std::make_unique<ToolCallsPrefixParser>());
        r.push_back(std::make_unique<DeepSeekParser>());
        return r;
    }();
    return registry;
}

std::string canonicalize_tool_call_text(std::string_view text) {
    for (const auto& parser : tool_call_parsers())
        if (auto canonical = parser->extract(text)) return std::move(*canonical);
    return std::string(text);
}

std::string normalize_tool_arguments(std::string_view text) {
    if (!base::contains(text, R"("arguments":"{)")) return std::string(text);
    return replace_all(replace_all(text, R"("arguments":"{)", R"("arguments":{)"), R"(}"})", "}}");
}

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string new_tool_call_id() { return "call-" + new_uuid(); }

std::shared_ptr<const ToolCallingMatcher> ToolCallingMatcher::create(ToolChoice choice,
                                                                     std::optional<std::vector<Tool>> tools) {
    auto m = std::make_shared<ToolCallingMatcher>();
    m->tool_choice_ = std::move(choice);
    if (tools) {
        std::set<std::string> names;
        for (const Tool& t : *tools) names.insert(t.function.name);
        m->defined_names_ = std::move(names);
        m->tools_ = std::make_shared<const std::vector<Tool>>(std::move(*tools));
    }
    return m;
}

std::shared_ptr<const ToolCallingMatcher> request_tool_call_matcher(ToolChoice choice,
                                                                    const std::vector<json::Value>& definitions) {
    return ToolCallingMatcher::create(std::move(choice), tools_from_json(definitions));
}

std::vector<ToolCallRecord> ToolCallingMatcher::make_tool_call_records(std::string_view text) const {
    if (tool_choice_.kind == ToolChoice::Kind::None) return {};
    const std::string normalized = normalize_tool_arguments(canonicalize_tool_call_text(text));
    std::optional<std::vector<CalledFunctionParameters>> calls = read_calls(normalized);
    if (!calls) {
        if (tool_choice_.kind == ToolChoice::Kind::Tool)
            throw base::Error("Tool choice was required but no tools were called.");
        return {};
    }
    std::vector<ToolCallRecord> records;
    for (std::size_t i = 0; i < calls->size(); ++i) {
        CalledFunctionParameters& call = (*calls)[i];
        records.push_back(ToolCallRecord{i, new_tool_call_id(), call.name, json::write(call.parameters)});
    }
    if (!defined_names_ || records.empty()) return records;
    std::vector<ToolCallRecord> kept;
    for (ToolCallRecord& r : records) {
        if (defined_names_->contains(r.name)) {
            kept.push_back(std::move(r));
            continue;
        }
        PV_WARN("Dropping hallucinated tool call `{}` (not in defined tools: {})", r.name, names_debug(*defined_names_));
    }
    if (kept.empty() && tool_choice_.kind == ToolChoice::Kind::Tool)
        throw base::Error("Tool choice was required but model called unknown tools.");
    return kept;
}

ParsedToolCalls ToolCallingMatcher::parse_tool_calls(std::string_view text) const {
    std::vector<ToolCallRecord> calls = make_tool_call_records(text);
    if (calls.empty()) return ParsedToolCalls{std::string(text), {}};
    return ParsedToolCalls{std::nullopt, std::move(calls)};
}

ToolCallPrefix ToolCallingMatcher::is_tool_call_prefix(std::string_view text) const {
    if (tool_choice_.kind == ToolChoice::Kind::None) return {false, false};
    const std::string normalized = normalize_tool_arguments(canonicalize_tool_call_text(text));
    Probe p = probe(normalized, [](std::string_view t) { parse_single_tool_call(t); });
    if (p == Probe::Inconclusive) p = probe(normalized, [](std::string_view t) { parse_tool_call_list(t); });
    if (p == Probe::Complete) return {false, true};
    if (p == Probe::CutOff) return {true, false};
    for (const auto& parser : tool_call_parsers())
        if (parser->detect(normalized)) return {true, false};
    return {false, false};
}

std::optional<constraint::GrammarSet> ToolCallingMatcher::tool_call_grammar_for_text(std::string_view text) const {
    return family_tool_call_grammar(*this, text);
}

std::optional<constraint::GrammarSet> ToolCallingMatcher::tool_call_grammar_for_recipient(
    std::optional<std::string_view> recipient) const {
    return named_tool_arguments_grammar(*this, recipient);
}

}  // namespace velto_nimbrel_core::tools
