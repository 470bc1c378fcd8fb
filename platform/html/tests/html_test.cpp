// HTML documents with CSS selectors, HTML to text, and BM25 ranking.

#include "platform/html/bm25.hpp"
#include "platform/html/document.hpp"
#include "platform/html/text.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace {

const char* kResults = R"(<html><body>
<div class="result results_links"><h2 class="result__title"><a href="x"> First  title </a></h2>
  <a class="result__snippet">Snippet <b>one</b></a><a class="result__url"> example.com/a </a></div>
<div class="result"><h2 class="result__title">Second</h2><span class="result__url">x</span></div>
<div id="main"><p class="note">n1</p><section><p class="note">n2</p></section></div>
</body></html>)";

TEST(HtmlSelectors, PickElementsInDocumentOrder) {
    html::Document doc(kResults);
    struct Case {
        const char* selector;
        std::vector<std::string> texts;
    } cases[] = {
        {".result__title", {" First  title ", "Second"}},
        {".result .result__snippet", {"Snippet one"}},
        {"div.result > h2", {" First  title ", "Second"}},
        {"#main > .note", {"n1"}},
        {"#main .note", {"n1", "n2"}},
        {"p, h2", {" First  title ", "Second", "n1", "n2"}},
        {"[id=main] section p", {"n2"}},
        {".missing", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const html::Element& e : doc.select(c.selector)) got.push_back(e.text());
        EXPECT_EQ(got, c.texts) << c.selector;
    }
    const auto rows = doc.select(".result");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[1].select_first(".result__snippet"));
    EXPECT_EQ(rows[0].select_first("a")->attribute("href"), "x");
    for (const char* bad : {"", ".", "a >", ",a", "[x"}) EXPECT_THROW(doc.select(bad), base::Error) << bad;
}

TEST(HtmlToText, BlocksInlineMarkersAndWrapping) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    } cases[] = {
        {"plain text wraps at the width", std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'),
         std::string(30, 'a') + " " + std::string(30, 'b') + "\n" + std::string(30, 'c') + "\n"},
        {"paragraphs and emphasis",
         "<p>Hello <em>big</em>   <strong>world</strong></p><p>use <code>x()</code><br>next</p>",
         "Hello *big* **world**\n\nuse `x()`\nnext\n"},
        {"scripts, styles and head are left out",
         "<html><head><title>T</title><style>p{}</style></head><body><script>var a;</script>Body</body></html>",
         "Body\n"},
        {"lists", "<ul><li>one</li><li>two <b>2</b></li></ul>", "* one\n* two **2**\n"},
        {"pre keeps its lines", "<pre>a  b\n  c</pre>", "a  b\n  c\n"},
        {"entities and a long word", "<div>&lt;tag&gt; &amp; " + std::string(90, 'x') + "</div>",
         "<tag> &\n" + std::string(90, 'x') + "\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(html::html_to_text(c.html, 80), c.text) << c.name;
}

TEST(Bm25, TokensAndRanking) {
    EXPECT_EQ(html::bm25_tokens("The Running dogs, and THE cats!"), (std::vector<std::string>{"run", "dog", "cat"}));
    EXPECT_TRUE(html::bm25_tokens("the and of").empty());

    const std::vector<std::string> docs = {"cooking pasta at home", "the history of rust programming language",
                                           "rust removal from old cars", "nothing relevant here"};
    double total = 0;
    for (const auto& d : docs) total += static_cast<double>(html::bm25_tokens(d).size());
    html::Bm25 index(static_cast<float>(total / docs.size()));
    for (std::size_t i = 0; i < docs.size(); ++i) index.add(i, docs[i]);
    const auto order = index.rank("rust programming");
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(order[1], 2u);
    // Unmatched documents score 0 and keep their order.
    EXPECT_EQ(order[2], 0u);
    EXPECT_EQ(order[3], 3u);
    EXPECT_GT(index.score(1, "rust programming"), index.score(2, "rust programming"));
    EXPECT_EQ(index.score(0, "rust"), 0.f);
}

}  // namespace
