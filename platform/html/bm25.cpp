#include "platform/html/bm25.hpp"

#include "platform/base/error.hpp"

#include <libstemmer.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace html {

namespace {

const std::set<std::string, std::less<>>& stop_words() {
    static const std::set<std::string, std::less<>> words = {
        "a",     "about", "above", "after",  "again", "against", "all",   "am",    "an",     "and",   "any",
        "are",   "as",    "at",    "be",     "because", "been",  "before", "being", "below", "between", "both",
        "but",   "by",    "can",   "could",  "did",   "do",      "does",  "doing", "down",   "during", "each",
        "few",   "for",   "from",  "further", "had",  "has",     "have",  "having", "he",    "her",   "here",
        "hers",  "herself", "him", "himself", "his",  "how",     "i",     "if",    "in",     "into",  "is",
        "it",    "its",   "itself", "just",  "me",    "more",    "most",  "my",    "myself", "no",    "nor",
        "not",   "now",   "of",    "off",    "on",    "once",    "only",  "or",    "other",  "our",   "ours",
        "ourselves", "out", "over", "own",   "same",  "she",     "should", "so",   "some",   "such",  "than",
        "that",  "the",   "their", "theirs", "them",  "themselves", "then", "there", "these", "they",  "this",
        "those", "through", "to",  "too",    "under", "until",   "up",    "very",  "was",    "we",    "were",
        "what",  "when",  "where", "which",  "while", "who",     "whom",  "why",   "will",   "with",  "would",
        "you",   "your",  "yours", "yourself", "yourselves"};
    return words;
}

struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

}  // namespace

std::vector<std::string> bm25_tokens(std::string_view text) {
    std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
    if (!stemmer) throw base::Error("the English stemmer is not available");
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i) break;
        std::string word(text.substr(i, j - i));
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = j;
        if (stop_words().count(word)) continue;
        const sb_symbol* stem = sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                                static_cast<int>(word.size()));
        if (stem) word.assign(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
        if (!word.empty()) out.push_back(std::move(word));
    }
    return out;
}

Bm25::Bm25(float average_length, float k1, float b) : avg_(average_length), k1_(k1), b_(b) {}

void Bm25::add(std::size_t id, std::string_view text) {
    const std::vector<std::string> tokens = bm25_tokens(text);
    auto& counts = docs_[id];
    for (const auto& [term, n] : counts) {
        (void)n;
        if (--doc_freq_[term] == 0) doc_freq_.erase(term);
    }
    counts.clear();
    for (const std::string& t : tokens) ++counts[t];
    for (const auto& [term, n] : counts) ++doc_freq_[term];
    lengths_[id] = tokens.size();
}

float Bm25::score_tokens(std::size_t id, const std::vector<std::string>& query) const {
    auto d = docs_.find(id);
    if (d == docs_.end()) return 0.f;
    const double n_docs = static_cast<double>(docs_.size());
    const double len = static_cast<double>(lengths_.at(id));
    const double avg = avg_ > 0 ? avg_ : 1.0;
    double score = 0;
    for (const std::string& term : query) {
        auto tf_it = d->second.find(term);
        if (tf_it == d->second.end()) continue;
        const double df = static_cast<double>(doc_freq_.at(term));
        const double idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
        const double tf = static_cast<double>(tf_it->second);
        score += idf * tf * (k1_ + 1) / (tf + k1_ * (1 - b_ + b_ * len / avg));
    }
    return static_cast<float>(score);
}

float Bm25::score(std::size_t id, std::string_view query) const { return score_tokens(id, bm25_tokens(query)); }

std::vector<std::size_t> Bm25::rank(std::string_view query) const {
    const std::vector<std::string> q = bm25_tokens(query);
    std::vector<std::pair<std::size_t, float>> scored;
    for (const auto& [id, counts] : docs_) {
        (void)counts;
        scored.emplace_back(id, score_tokens(id, q));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::size_t> out;
    for (const auto& [id, s] : scored) out.push_back(id);
    return out;
}

}  // namespace html
