#pragma once
// BM25 ranking of short English documents.
//
//     html::Bm25 index(average_length);         // k1 1.2, b 0.75
//     index.add(0, "first text");
//     index.add(1, "second text");
//     std::vector<std::size_t> order = index.rank("query");   // best first

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace html {

// Words of English text: lower-cased, split at every character that is no
// letter or digit, stop words removed, Snowball-stemmed.
std::vector<std::string> bm25_tokens(std::string_view text);

class Bm25 {
public:
    explicit Bm25(float average_length, float k1 = 1.2f, float b = 0.75f);
    void add(std::size_t id, std::string_view text);
    float score(std::size_t id, std::string_view query) const;
    // Every added id by score, highest first; equal scores by ascending id.
    std::vector<std::size_t> rank(std::string_view query) const;

private:
    float score_tokens(std::size_t id, const std::vector<std::string>& query) const;
    float avg_, k1_, b_;
    std::map<std::size_t, std::map<std::string, std::size_t>> docs_;
    std::map<std::size_t, std::size_t> lengths_;
    std::map<std::string, std::size_t> doc_freq_;
};

}  // namespace html
