// HTML to text of a generated 1 MB page, beside python3's html.parser
// extracting the text of the same page in the same run. One JSON line.

#include "platform/html/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// Paragraphs, lists, tables, links and emphasis, with a script and a style.
std::string make_page(std::size_t bytes) {
    std::mt19937 rng(7);
    const char* words[] = {"engine", "model", "token", "search", "result", "page", "layer", "cache",
                           "the",    "of",    "and",   "a",      "to",     "in",   "is",    "quantised"};
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + words[rng() % 16];
        return s;
    };
    std::string page = "<html><head><title>Bench</title><style>p{color:red}</style></head><body>";
    int k = 0;
    while (page.size() < bytes) {
        switch (k++ % 4) {
            case 0: page += "<p>" + sentence(40) + " <em>" + sentence(3) + "</em> " + sentence(20) + "</p>\n"; break;
            case 1: page += "<ul><li>" + sentence(8) + "</li><li><b>" + sentence(4) + "</b></li></ul>\n"; break;
            case 2: page += "<table><tr><td>" + sentence(3) + "</td><td><a href=\"/x\">" + sentence(2) + "</a></td></tr></table>\n"; break;
            default: page += "<div><script>var x = 1;</script><code>" + sentence(2) + "</code> &amp; " + sentence(12) + "</div>\n";
        }
    }
    return page + "</body></html>";
}

}  // namespace

int main() {
    const std::string page = make_page(1u << 20);
    const int runs = 5;
    double ours = 1e9;
    std::size_t length = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string text = html::html_to_text(page, 80);
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        length = text.size();
    }
    const auto path = std::filesystem::temp_directory_path() / fmt::format("html_bench_{}.html", ::getpid());
    std::ofstream(path) << page;
    double peer = 0;
    std::size_t peer_length = 0;
    const std::string command = fmt::format("/usr/bin/python3 {} {} {} 2>/dev/null", HTML_PARSER_BENCH_SCRIPT,
                                            path.string(), runs);
    if (FILE* pipe = popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf %zu", &peer, &peer_length) != 2) peer = 0;
        pclose(pipe);
    }
    std::filesystem::remove(path);
    fmt::print(R"({{"case":"html_to_text_1mb","bytes":{},"ours_s":{:.4f},"ours_text_bytes":{},"python_html_parser_s":{:.4f},"python_text_chars":{},"speedup":{:.2f}}})"
               "\n",
               page.size(), ours, length, peer, peer_length, ours > 0 ? peer / ours : 0.0);
    return peer > 0 ? 0 : 1;
}
