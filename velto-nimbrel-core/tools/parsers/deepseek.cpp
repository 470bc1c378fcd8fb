#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/tools/text.hpp"
#include "velto-nimbrel-mcp/tools.hpp"

namespace velto_nimbrel_core::tools::parsers {
namespace {

struct Call {
    std::string name;
    std::string json;
    std::size_t end = 0;
};

// One call written as begin, "function", separator, name, line feed, a fenced
// JSON body and the end marker, starting at `at`.
std::optional<Call> call_at(std::string_view text, std::size_t at) {
    const std::string head = std::string(kDeepSeekCallBegin) + "function" + std::string(kDeepSeekSep);
    if (text.substr(at, head.size()) != head) return std::nullopt;
    const std::size_t name_start = at + head.size();
    const std::size_t line = text.find('\n', name_start);
    if (line == std::string_view::npos || line == name_start) return std::nullopt;
    constexpr std::string_view kFence = "\n```json\n";
    if (text.substr(line, kFence.size()) != kFence) return std::nullopt;
    const std::size_t body = line + kFence.size();
    const std::string tail = "\n```" + std::string(kDeepSeekCallEnd);
    if (body >= text.size()) return std::nullopt;
    const std::size_t end = text.find(tail, body + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return Call{std::string(text.substr(name_start, line - name_start)), std::string(text.substr(body, end - body)),
                end + tail.size()};
}

}  // namespace

std::optional<std::string> extract_deepseek_tool_calls(std::string_view text) {
    json::Array calls;
    std::size_t pos = 0;
    while ((pos = text.find(kDeepSeekCallBegin, pos)) != std::string_view::npos) {
        std::optional<Call> call = call_at(text, pos);
        if (!call) {
            pos += 1;
            continue;
        }
        json::Object entry;
        entry.set("name", std::string(trim_unicode(call->name)));
        entry.set("arguments", json::parse(trim_unicode(call->json)));
        calls.push_back(json::Value(std::move(entry)));
        pos = call->end;
    }
    if (calls.empty()) return std::nullopt;
    return json::write(json::Value(std::move(calls)));
}

constraint::GrammarSet deepseek_tool_call_grammar(const std::vector<Tool>& tools, std::string_view text) {
    std::optional<std::string> name;
    if (const std::size_t sep = text.rfind(kDeepSeekSep); sep != std::string_view::npos) {
        const std::size_t start = sep + kDeepSeekSep.size();
        if (const std::size_t line = text.find('\n', start); line != std::string_view::npos)
            name = std::string(trim_unicode(text.substr(start, line - start)));
    }
    json::Value schema = json::Value::object({{"type", "object"}});
    if (name) {
        for (const Tool& tool : tools) {
            if (tool.function.name != *name) continue;
            if (auto strict = velto_nimbrel_mcp::strict_parameters_schema(tool)) schema = std::move(*strict);
            break;
        }
    }
    constraint::GrammarSet set;
    set.entries.push_back(constraint::GrammarEntry{
        "lark_grammar", "start: @json_body \"\\n```\\n\" " + std::string(kDeepSeekCallEnd), std::nullopt, std::nullopt});
    set.entries.push_back(constraint::GrammarEntry{"json_body", std::nullopt, json::write(schema), std::nullopt});
    return set;
}

}  // namespace velto_nimbrel_core::tools::parsers
