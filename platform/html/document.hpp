#pragma once
// A parsed HTML document and the elements CSS selectors pick from it.
//
//     html::Document doc(page);
//     for (const html::Element& row : doc.select(".result"))
//         std::string title = row.select_first(".result__title").value_or({}).text();
//
// Selectors: groups separated by ",", each a chain of compound selectors
// joined by descendant (" ") or child (">") combinators; a compound is a tag
// name or "*", then any of ".class", "#id" and "[attr]" / "[attr=value]".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html {

class Document;

// An element of a document; valid while its document lives.
class Element {
public:
    std::string tag() const;
    std::optional<std::string> attribute(std::string_view name) const;
    // Every descendant text node, concatenated in document order.
    std::string text() const;
    // Descendants matching the selector, in document order.
    std::vector<Element> select(std::string_view selector) const;
    std::optional<Element> select_first(std::string_view selector) const;

private:
    friend class Document;
    friend struct SelectorEngine;
    explicit Element(const void* node) : node_(node) {}
    const void* node_;
};

class Document {
public:
    explicit Document(std::string_view html);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Element root() const;
    // Throws base::Error for a selector it cannot read.
    std::vector<Element> select(std::string_view selector) const { return root().select(selector); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace html
