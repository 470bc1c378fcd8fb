#include "platform/html/document.hpp"

#include "platform/base/error.hpp"

#include <gumbo.h>

#include <cctype>
#include <functional>

namespace html {

namespace {

const GumboNode* as_node(const void* p) { return static_cast<const GumboNode*>(p); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string tag_name(const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT) return {};
    const GumboElement& e = n->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
}

const char* attr_of(const GumboNode* n, const std::string& name) {
    if (n->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name.c_str());
    return a ? a->value : nullptr;
}

bool has_class(const GumboNode* n, std::string_view cls) {
    const char* v = attr_of(n, "class");
    if (!v) return false;
    std::string_view s(v);
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i && s.substr(i, j - i) == cls) return true;
        i = j;
    }
    return false;
}

struct Compound {
    std::string tag;  // empty or "*": any
    std::vector<std::string> classes;
    std::optional<std::string> id;
    std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
    bool child_of_previous = false;  // joined to the previous compound by ">"
};
using Chain = std::vector<Compound>;

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

[[noreturn]] void bad_selector(std::string_view selector) {
    throw base::Error("invalid CSS selector: " + std::string(selector));
}

std::vector<Chain> parse_selector(std::string_view sel) {
    std::vector<Chain> groups(1);
    std::size_t i = 0;
    bool pending_child = false;
    auto read_name = [&]() {
        std::size_t j = i;
        while (j < sel.size() && is_name_char(sel[j])) ++j;
        if (j == i) bad_selector(sel);
        std::string name(sel.substr(i, j - i));
        i = j;
        return name;
    };
    while (i < sel.size()) {
        const char c = sel[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == ',') {
            if (groups.back().empty() || pending_child) bad_selector(sel);
            groups.emplace_back();
            ++i;
            continue;
        }
        if (c == '>') {
            if (groups.back().empty() || pending_child) bad_selector(sel);
            pending_child = true;
            ++i;
            continue;
        }
        Compound comp;
        comp.child_of_previous = pending_child;
        pending_child = false;
        if (c == '*') {
            comp.tag = "*";
            ++i;
        } else if (is_name_char(c)) {
            comp.tag = lower(read_name());
        }
        while (i < sel.size()) {
            const char d = sel[i];
            if (d == '.') {
                ++i;
                comp.classes.push_back(read_name());
            } else if (d == '#') {
                ++i;
                comp.id = read_name();
            } else if (d == '[') {
                ++i;
                std::string name = lower(read_name());
                std::optional<std::string> value;
                if (i < sel.size() && sel[i] == '=') {
                    ++i;
                    if (i < sel.size() && (sel[i] == '"' || sel[i] == '\'')) {
                        const char q = sel[i++];
                        const std::size_t end = sel.find(q, i);
                        if (end == std::string_view::npos) bad_selector(sel);
                        value = std::string(sel.substr(i, end - i));
                        i = end + 1;
                    } else {
                        value = read_name();
                    }
                }
                if (i >= sel.size() || sel[i] != ']') bad_selector(sel);
                ++i;
                comp.attrs.emplace_back(std::move(name), std::move(value));
            } else {
                break;
            }
        }
        if (comp.tag.empty() && comp.classes.empty() && !comp.id && comp.attrs.empty()) bad_selector(sel);
        groups.back().push_back(std::move(comp));
    }
    if (groups.back().empty() || pending_child) bad_selector(sel);
    return groups;
}

bool matches(const GumboNode* n, const Compound& c) {
    if (n->type != GUMBO_NODE_ELEMENT) return false;
    if (!c.tag.empty() && c.tag != "*" && tag_name(n) != c.tag) return false;
    for (const std::string& cls : c.classes)
        if (!has_class(n, cls)) return false;
    if (c.id) {
        const char* id = attr_of(n, "id");
        if (!id || *c.id != id) return false;
    }
    for (const auto& [name, value] : c.attrs) {
        const char* v = attr_of(n, name);
        if (!v || (value && *value != v)) return false;
    }
    return true;
}

// Whether `n` matches the chain's compounds up to `k`, with ancestors below `scope`.
bool matches_chain(const GumboNode* n, const Chain& chain, std::size_t k, const GumboNode* scope) {
    if (!matches(n, chain[k])) return false;
    if (k == 0) return true;
    const GumboNode* p = n->parent;
    if (chain[k].child_of_previous) return p && p != scope && matches_chain(p, chain, k - 1, scope);
    for (; p && p != scope; p = p->parent)
        if (matches_chain(p, chain, k - 1, scope)) return true;
    return false;
}

void append_text(const GumboNode* n, std::string& out) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        out += n->v.text.text;
        return;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    const GumboVector& children = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) append_text(static_cast<const GumboNode*>(children.data[i]), out);
}

const GumboVector* children_of(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
    return nullptr;
}

}  // namespace

struct SelectorEngine {
    static std::vector<Element> select(const GumboNode* scope, std::string_view selector, bool first_only) {
        const std::vector<Chain> groups = parse_selector(selector);
        std::vector<Element> out;
        std::function<bool(const GumboNode*)> walk = [&](const GumboNode* n) {
            const GumboVector* kids = children_of(n);
            if (!kids) return false;
            for (unsigned i = 0; i < kids->length; ++i) {
                const auto* c = static_cast<const GumboNode*>(kids->data[i]);
                if (c->type == GUMBO_NODE_ELEMENT || c->type == GUMBO_NODE_TEMPLATE) {
                    for (const Chain& chain : groups)
                        if (matches_chain(c, chain, chain.size() - 1, scope)) {
                            out.push_back(Element(c));
                            if (first_only) return true;
                            break;
                        }
                    if (walk(c)) return true;
                }
            }
            return false;
        };
        walk(scope);
        return out;
    }
};

struct Document::Impl {
    GumboOutput* output = nullptr;
};

Document::Document(std::string_view html) : impl_(std::make_unique<Impl>()) {
    impl_->output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
}

Document::~Document() {
    if (impl_->output) gumbo_destroy_output(&kGumboDefaultOptions, impl_->output);
}

Element Document::root() const { return Element(impl_->output->document); }

std::string Element::tag() const { return tag_name(as_node(node_)); }

std::optional<std::string> Element::attribute(std::string_view name) const {
    const char* v = attr_of(as_node(node_), lower(name));
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string Element::text() const {
    std::string out;
    append_text(as_node(node_), out);
    return out;
}

std::vector<Element> Element::select(std::string_view selector) const {
    return SelectorEngine::select(as_node(node_), selector, false);
}

std::optional<Element> Element::select_first(std::string_view selector) const {
    auto found = SelectorEngine::select(as_node(node_), selector, true);
    if (found.empty()) return std::nullopt;
    return found.front();
}

}  // namespace html
