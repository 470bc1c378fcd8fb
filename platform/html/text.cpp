#include "platform/html/text.hpp"

#include "platform/base/utf8.hpp"

#include <array>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <vector>

// A streaming reader: tags, comments and character references are read
// straight from the text (no document tree), which keeps a large page fast.
namespace html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

enum class Kind : std::uint8_t { Inline, Line, Paragraph, Skip, Break, Item, Cell, Em, Strong, Code, Pre };

Kind kind_of(std::string_view tag) {
    struct Entry {
        const char* name;
        Kind kind;
    };
    static const Entry table[] = {
        {"p", Kind::Paragraph},     {"h1", Kind::Paragraph},  {"h2", Kind::Paragraph},       {"h3", Kind::Paragraph},
        {"h4", Kind::Paragraph},    {"h5", Kind::Paragraph},  {"h6", Kind::Paragraph},       {"blockquote", Kind::Paragraph},
        {"ul", Kind::Paragraph},    {"ol", Kind::Paragraph},  {"table", Kind::Paragraph},    {"dl", Kind::Paragraph},
        {"hr", Kind::Paragraph},    {"figure", Kind::Paragraph}, {"pre", Kind::Pre},         {"div", Kind::Line},
        {"li", Kind::Item},         {"tr", Kind::Line},       {"dd", Kind::Line},            {"section", Kind::Line},
        {"article", Kind::Line},    {"header", Kind::Line},   {"footer", Kind::Line},        {"nav", Kind::Line},
        {"aside", Kind::Line},      {"main", Kind::Line},     {"form", Kind::Line},          {"address", Kind::Line},
        {"figcaption", Kind::Line}, {"caption", Kind::Line},  {"body", Kind::Line},          {"html", Kind::Line},
        {"details", Kind::Line},    {"summary", Kind::Line},  {"br", Kind::Break},           {"td", Kind::Cell},
        {"th", Kind::Cell},         {"em", Kind::Em},         {"dt", Kind::Em},              {"strong", Kind::Strong},
        {"b", Kind::Strong},        {"code", Kind::Code},     {"script", Kind::Skip},        {"style", Kind::Skip},
        {"head", Kind::Skip},       {"noscript", Kind::Skip}, {"template", Kind::Skip},      {"title", Kind::Skip},
        {"textarea", Kind::Skip},
    };
    for (const Entry& e : table)
        if (tag == e.name) return e.kind;
    return Kind::Inline;
}

const char* marker(Kind k) {
    switch (k) {
        case Kind::Em: return "*";
        case Kind::Strong: return "**";
        case Kind::Code: return "`";
        default: return nullptr;
    }
}

// The character of a reference ("amp", "#38", "#x26"), or none.
bool decode_reference(std::string_view name, std::string& out) {
    if (!name.empty() && name[0] == '#') {
        std::uint32_t cp = 0;
        std::size_t i = 1;
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        if (hex) ++i;
        if (i >= name.size()) return false;
        for (; i < name.size(); ++i) {
            const char c = name[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            if (cp > 0x10FFFF) return false;
        }
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        base::utf8::append(out, static_cast<char32_t>(cp));
        return true;
    }
    static const std::pair<const char*, const char*> named[] = {
        {"amp", "&"},       {"lt", "<"},         {"gt", ">"},          {"quot", "\""},       {"apos", "'"},
        {"nbsp", " "},      {"copy", "\xC2\xA9"}, {"reg", "\xC2\xAE"},  {"hellip", "\xE2\x80\xA6"},
        {"mdash", "\xE2\x80\x94"}, {"ndash", "\xE2\x80\x93"}, {"laquo", "\xC2\xAB"}, {"raquo", "\xC2\xBB"},
        {"lsquo", "\xE2\x80\x98"}, {"rsquo", "\xE2\x80\x99"}, {"ldquo", "\xE2\x80\x9C"}, {"rdquo", "\xE2\x80\x9D"},
        {"middot", "\xC2\xB7"}, {"bull", "\xE2\x80\xA2"}, {"euro", "\xE2\x82\xAC"}, {"times", "\xC3\x97"},
    };
    for (const auto& [n, v] : named)
        if (name == n) {
            out += v;
            return true;
        }
    return false;
}

class Renderer {
public:
    explicit Renderer(std::size_t width) : width_(width == 0 ? 1 : width) {}

    void start(Kind k) {
        switch (k) {
            case Kind::Break: end_line(); return;
            case Kind::Paragraph: paragraph_break(); return;
            case Kind::Line: end_line(); return;
            case Kind::Item:
                end_line();
                current_ = "* ";
                return;
            case Kind::Pre:
                paragraph_break();
                ++pre_;
                return;
            case Kind::Em: case Kind::Strong: case Kind::Code: current_ += marker(k); return;
            default: return;
        }
    }

    void end(Kind k) {
        switch (k) {
            case Kind::Paragraph: paragraph_break(); return;
            case Kind::Line: case Kind::Item: end_line(); return;
            case Kind::Pre:
                if (pre_) --pre_;
                paragraph_break();
                return;
            case Kind::Cell: space(); return;
            case Kind::Em: case Kind::Strong: case Kind::Code:
                while (!current_.empty() && current_.back() == ' ') current_.pop_back();
                current_ += marker(k);
                return;
            default: return;
        }
    }

    void text(std::string_view s) {
        if (pre_) {
            for (char c : s) {
                if (c == '\n') {
                    push(current_, true);
                    current_.clear();
                } else if (c != '\r') {
                    current_ += c;
                }
            }
            current_pre_ = true;
            return;
        }
        for (char c : s) {
            if (is_space(c)) space();
            else current_ += c;
        }
    }

    std::string finish() {
        end_line();
        return std::move(out_);
    }

private:
    void space() {
        if (!current_.empty() && current_.back() != ' ') current_ += ' ';
    }

    void end_line() {
        if (current_pre_) {
            push(current_, true);
        } else {
            std::size_t b = 0, e = current_.size();
            while (b < e && current_[b] == ' ') ++b;
            while (e > b && current_[e - 1] == ' ') --e;
            const std::string_view t(current_.data() + b, e - b);
            if (!t.empty() && t != "*") push(t, false);
        }
        current_.clear();
        current_pre_ = false;
    }

    void paragraph_break() {
        end_line();
        blank_ = !out_.empty();
    }

    // Writes a line: kept as it is, or wrapped at the width.
    void push(std::string_view line, bool pre) {
        if (blank_) out_ += '\n';
        blank_ = false;
        if (pre) {
            out_ += line;
            out_ += '\n';
            return;
        }
        std::size_t col = 0, i = 0;
        bool any = false;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            const std::string_view word = line.substr(i, j - i);
            const std::size_t w = base::utf8::count_chars(word);
            if (any && col + 1 + w > width_) {
                out_ += '\n';
                col = 0;
                any = false;
            }
            if (any) {
                out_ += ' ';
                ++col;
            }
            out_ += word;
            col += w;
            any = true;
            i = j;
        }
        out_ += '\n';
    }

    std::size_t width_;
    std::string out_;
    std::string current_;
    bool current_pre_ = false;
    bool blank_ = false;
    int pre_ = 0;
};

// Finds "</name" (any case) from `from`; npos when absent.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
        std::size_t k = 0;
        while (k < name.size() && i + 2 + k < s.size() && lower(s[i + 2 + k]) == name[k]) ++k;
        if (k == name.size() && (i + 2 + k >= s.size() || !is_alpha(s[i + 2 + k]))) return i;
    }
    return std::string_view::npos;
}

// The end of a tag that starts at `i` ('<'), past its '>' (quotes respected).
std::size_t tag_end(std::string_view s, std::size_t i) {
    char quote = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return s.size();
}

}  // namespace

std::string html_to_text(std::string_view s, std::size_t width) {
    Renderer r(width);
    std::string text;
    auto flush = [&] {
        if (!text.empty()) r.text(text);
        text.clear();
    };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '&') {
            std::size_t j = i + 1;
            while (j < n && j - i <= 32 && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '#')) ++j;
            const std::string_view name = s.substr(i + 1, j - i - 1);
            if (!name.empty() && decode_reference(name, text)) {
                i = (j < n && s[j] == ';') ? j + 1 : j;
            } else {
                text += '&';
                ++i;
            }
            continue;
        }
        if (c != '<' || i + 1 >= n) {
            // Plain text up to the next markup.
            std::size_t j = i + 1;
            while (j < n && s[j] != '<' && s[j] != '&') ++j;
            text.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        const char d = s[i + 1];
        if (s.compare(i, 4, "<!--") == 0) {
            const std::size_t e = s.find("-->", i + 4);
            i = e == std::string_view::npos ? n : e + 3;
            continue;
        }
        if (d == '!' || d == '?') {
            i = tag_end(s, i);
            continue;
        }
        const bool closing = d == '/';
        const std::size_t name_at = i + (closing ? 2 : 1);
        if (name_at >= n || !is_alpha(s[name_at])) {
            text += '<';
            ++i;
            continue;
        }
        std::size_t j = name_at;
        std::array<char, 16> buf{};
        std::size_t len = 0;
        while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-')) {
            if (len < buf.size()) buf[len] = lower(s[j]);
            ++len;
            ++j;
        }
        const std::string_view tag(buf.data(), std::min(len, buf.size()));
        const Kind k = len <= buf.size() ? kind_of(tag) : Kind::Inline;
        i = tag_end(s, j);
        flush();
        if (closing) {
            r.end(k);
            continue;
        }
        if (k == Kind::Skip) {
            const std::size_t e = find_end_tag(s, i, tag);
            i = e == std::string_view::npos ? n : tag_end(s, e);
            continue;
        }
        r.start(k);
    }
    flush();
    return r.finish();
}

}  // namespace html
