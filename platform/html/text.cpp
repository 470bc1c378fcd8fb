#include "platform/html/text.hpp"

#include "platform/base/utf8.hpp"

#include <gumbo.h>

#include <vector>

namespace html {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

enum class Block { None, Line, Paragraph };

Block block_kind(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_PRE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL:
        case GUMBO_TAG_OL: case GUMBO_TAG_TABLE: case GUMBO_TAG_DL: case GUMBO_TAG_HR: case GUMBO_TAG_FIGURE:
            return Block::Paragraph;
        case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
        case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_FORM: case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
        case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY:
            return Block::Line;
        default:
            return Block::None;
    }
}

const char* marker(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_EM: case GUMBO_TAG_DT: return "*";
        case GUMBO_TAG_STRONG: case GUMBO_TAG_B: return "**";
        case GUMBO_TAG_CODE: return "`";
        default: return nullptr;
    }
}

// Collects the text as logical lines (not yet wrapped); a line flagged
// `pre` is kept as it is.
class Renderer {
public:
    explicit Renderer(std::size_t width) : width_(width == 0 ? 1 : width) {}

    void node(const GumboNode* n) {
        switch (n->type) {
            case GUMBO_NODE_TEXT: case GUMBO_NODE_CDATA: case GUMBO_NODE_WHITESPACE:
                text(n->v.text.text);
                return;
            case GUMBO_NODE_DOCUMENT:
                children(n->v.document.children);
                return;
            case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE:
                element(n);
                return;
            default:
                return;
        }
    }

    std::string finish() {
        end_line();
        std::string out;
        bool blank_pending = false;
        for (const Line& l : lines_) {
            if (l.blank) {
                blank_pending = !out.empty();
                continue;
            }
            if (blank_pending) out += '\n';
            blank_pending = false;
            if (l.pre) {
                out += l.text;
                out += '\n';
            } else {
                wrap(l.text, out);
            }
        }
        return out;
    }

private:
    struct Line {
        std::string text;
        bool pre = false;
        bool blank = false;
    };

    void element(const GumboNode* n) {
        const GumboTag tag = n->v.element.tag;
        if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_NOSCRIPT ||
            tag == GUMBO_TAG_TEMPLATE)
            return;
        if (tag == GUMBO_TAG_BR) {
            end_line();
            return;
        }
        const Block block = block_kind(tag);
        if (block == Block::Paragraph) paragraph_break();
        else if (block == Block::Line) end_line();
        if (tag == GUMBO_TAG_LI) current_ = "* ";
        const char* m = marker(tag);
        if (m) inline_text(m, true);
        const bool was_pre = pre_;
        if (tag == GUMBO_TAG_PRE) pre_ = true;
        children(n->v.element.children);
        pre_ = was_pre;
        if (m) inline_text(m, false);
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) inline_space();
        if (block == Block::Paragraph) paragraph_break();
        else if (block == Block::Line) end_line();
    }

    void children(const GumboVector& kids) {
        for (unsigned i = 0; i < kids.length; ++i) node(static_cast<const GumboNode*>(kids.data[i]));
    }

    void text(const char* s) {
        if (pre_) {
            for (const char* p = s; *p; ++p) {
                if (*p == '\n') {
                    lines_.push_back({current_, true, false});
                    current_.clear();
                } else if (*p != '\r') {
                    current_ += *p;
                }
            }
            current_pre_ = true;
            return;
        }
        for (const char* p = s; *p; ++p) {
            if (is_space(*p)) {
                inline_space();
            } else {
                current_ += *p;
            }
        }
    }

    void inline_space() {
        if (!current_.empty() && current_.back() != ' ') current_ += ' ';
    }

    void inline_text(const char* m, bool opening) {
        if (opening) current_ += m;
        else {
            while (!current_.empty() && current_.back() == ' ') current_.pop_back();
            current_ += m;
        }
    }

    void end_line() {
        std::string t;
        if (current_pre_) {
            t = current_;
        } else {
            std::size_t b = 0, e = current_.size();
            while (b < e && current_[b] == ' ') ++b;
            while (e > b && current_[e - 1] == ' ') --e;
            t = current_.substr(b, e - b);
        }
        if (!t.empty() && t != "* ") lines_.push_back({t, current_pre_, false});
        current_.clear();
        current_pre_ = false;
    }

    void paragraph_break() {
        end_line();
        if (!lines_.empty() && !lines_.back().blank) lines_.push_back({{}, false, true});
    }

    // Words joined by single spaces, a new line before a word that would
    // pass the width; a word longer than the width stands alone.
    void wrap(const std::string& line, std::string& out) const {
        std::size_t col = 0;
        std::size_t i = 0;
        bool any = false;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            const std::string_view word(line.data() + i, j - i);
            const std::size_t w = base::utf8::count_chars(word);
            if (any && col + 1 + w > width_) {
                out += '\n';
                col = 0;
                any = false;
            }
            if (any) {
                out += ' ';
                ++col;
            }
            out += word;
            col += w;
            any = true;
            i = j;
        }
        out += '\n';
    }

    std::size_t width_;
    std::vector<Line> lines_;
    std::string current_;
    bool current_pre_ = false;
    bool pre_ = false;
};

}  // namespace

std::string html_to_text(std::string_view html, std::size_t width) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    Renderer r(width);
    r.node(output->document);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return r.finish();
}

}  // namespace html
