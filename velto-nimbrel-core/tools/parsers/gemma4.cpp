#include "velto-nimbrel-core/tools/parsers/parsers.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/tools/text.hpp"

#include <utf8proc.h>

namespace velto_nimbrel_core::tools::parsers {
namespace {

constexpr std::string_view kCall = "<|tool_call>call:";
constexpr std::string_view kCallEnd = "<tool_call|>";
constexpr std::string_view kString = "<|\"|>";
constexpr std::string_view kResponse = "<|tool_response>";

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC:
            return true;
        default: return false;
    }
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: return true;
        default: return false;
    }
}

// The brace that closes the one at `open`; strings are skipped whole.
std::optional<std::size_t> matching_brace(std::string_view t, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < t.size();) {
        if (t.compare(i, kString.size(), kString) == 0) {
            const std::size_t close = t.find(kString, i + kString.size());
            if (close == std::string_view::npos) return std::nullopt;
            i = close + kString.size();
            continue;
        }
        if (t[i] == '{') ++depth;
        else if (t[i] == '}' && --depth == 0) return i;
        ++i;
    }
    return std::nullopt;
}

std::string escape_quotes_in_strings(std::string_view t) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = t.find(kString, pos);
        if (open == std::string_view::npos) {
            out += t.substr(pos);
            return out;
        }
        out += t.substr(pos, open + kString.size() - pos);
        const std::size_t body = open + kString.size();
        const std::size_t close = t.find(kString, body);
        const std::string_view inside = t.substr(body, close == std::string_view::npos ? std::string_view::npos : close - body);
        for (char c : inside) {
            if (c == '"') out += '\\';
            out += c;
        }
        if (close == std::string_view::npos) return out;
        out += kString;
        pos = close + kString.size();
    }
}

std::string quote_bare_keys(std::string_view t) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (in_string) {
            out += c;
            if (c == '"') in_string = false;
            else if (c == '\\' && i + 1 < t.size()) {
                // The escaped byte, with the rest of its character.
                std::size_t next = i + 1;
                const int len = std::max(1, base::utf8::sequence_length(static_cast<unsigned char>(t[next])));
                out += t.substr(next, len);
                i = next + len;
                continue;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        std::size_t pos = i;
        const std::optional<char32_t> cp = base::utf8::decode(t, pos);
        if (cp && (is_alphabetic(*cp) || *cp == '_')) {
            std::size_t end = pos;
            while (end < t.size()) {
                std::size_t next = end;
                const std::optional<char32_t> w = base::utf8::decode(t, next);
                if (!w || !(is_alphabetic(*w) || is_numeric(*w) || *w == '_')) break;
                end = next;
            }
            const std::string_view word = t.substr(i, end - i);
            if (end < t.size() && t[end] == ':') {
                out += '"';
                out += word;
                out += '"';
            } else {
                out += word;
            }
            i = end;
            continue;
        }
        const std::size_t len = cp ? pos - i : 1;
        out += t.substr(i, len);
        i += len;
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_gemma4_tool_calls(std::string_view text) {
    if (text.find("<|tool_call>") == std::string_view::npos) return std::nullopt;
    std::string_view work = text;
    const std::string_view trimmed = trim_unicode_end(text);
    if (trimmed.ends_with(kResponse)) work = trimmed.substr(0, trimmed.size() - kResponse.size());
    if (work.find(kCall) == std::string_view::npos) return std::nullopt;

    json::Array calls;
    std::size_t pos = 0;
    while (true) {
        const std::size_t marker = work.find(kCall, pos);
        if (marker == std::string_view::npos) break;
        const std::size_t name_start = marker + kCall.size();
        const std::size_t open = work.find('{', name_start);
        if (open == std::string_view::npos) return std::nullopt;
        const std::string name(trim_unicode(work.substr(name_start, open - name_start)));
        const std::optional<std::size_t> close = matching_brace(work, open);
        if (!close) return std::nullopt;
        const std::string body = "{" + std::string(work.substr(open + 1, *close - open - 1)) + "}";
        const std::string converted = quote_bare_keys(replace_all(escape_quotes_in_strings(body), kString, "\""));
        json::Value arguments;
        try {
            arguments = json::parse(converted);
        } catch (const json::Error& e) {
            throw base::Error(std::string("Failed to parse Gemma 4 tool call arguments: ") + e.what() +
                              "\nConverted JSON: " + converted);
        }
        json::Object call;
        call.set("name", name);
        call.set("arguments", std::move(arguments));
        calls.push_back(json::Value(std::move(call)));
        const std::size_t end = work.find(kCallEnd, *close + 1);
        pos = end == std::string_view::npos ? *close + 1 : end + kCallEnd.size();
    }
    if (calls.empty()) return std::nullopt;
    return json::write(json::Value(std::move(calls)));
}

}  // namespace velto_nimbrel_core::tools::parsers
