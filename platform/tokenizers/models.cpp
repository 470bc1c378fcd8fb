#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/tokenizers/internal/components.hpp"
#include "platform/tokenizers/internal/unicode.hpp"
#include "platform/tokenizers/internal/vocab.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <atomic>
#include <memory>
#include <queue>

namespace tokenizers {

namespace {
constexpr std::string_view kLogTarget = "tokenizers";
}

namespace detail {

VocabTable::VocabTable(const models::Vocab& entries) {
    map_.reserve(entries.size());
    for (const auto& [text, id] : entries) map_.insert_or_assign(text, id);
    TokenId max_id = 0;
    for (const auto& [text, id] : map_) max_id = std::max(max_id, id);
    if (!map_.empty() && max_id < 2 * map_.size() + 65536) {
        dense_.assign(static_cast<std::size_t>(max_id) + 1, nullptr);
        for (const auto& [text, id] : map_) dense_[id] = &text;
    } else {
        for (const auto& [text, id] : map_) sparse_[id] = &text;
    }
}

const std::string* VocabTable::text(TokenId id) const {
    if (!dense_.empty()) return id < dense_.size() ? dense_[id] : nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : it->second;
}

std::vector<std::pair<const std::string*, TokenId>> VocabTable::by_id() const {
    std::vector<std::pair<const std::string*, TokenId>> out;
    out.reserve(map_.size());
    for (const auto& [text, id] : map_) out.emplace_back(&text, id);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : *a.first < *b.first;
    });
    return out;
}

namespace {

OJson vocab_object(const VocabTable& vocab) {
    OJson j = OJson::object();
    // Filled in id order without the per-key search of operator[].
    auto& entries = static_cast<std::vector<std::pair<const std::string, OJson>>&>(j.get_ref<OJson::object_t&>());
    auto sorted = vocab.by_id();
    entries.reserve(sorted.size());
    for (const auto& [text, id] : sorted) entries.emplace_back(*text, OJson(id));
    return j;
}

OJson optional_string(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

// A thread-safe memo of words. Readers only load pointers, so threads that
// look up the same common words do not contend; entries are added until the
// table is full and never replaced.
template <typename Value>
class WordCache {
public:
    static constexpr std::size_t kSlots = 1 << 16;
    static constexpr std::size_t kProbes = 4;
    static constexpr std::size_t kMaxWordBytes = 256;

    WordCache() : slots_(new std::atomic<Entry*>[kSlots]) {
        for (std::size_t i = 0; i < kSlots; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
    }
    ~WordCache() {
        for (std::size_t i = 0; i < kSlots; ++i) delete slots_[i].load(std::memory_order_relaxed);
    }
    WordCache(const WordCache&) = delete;
    WordCache& operator=(const WordCache&) = delete;

    bool get(std::string_view word, std::size_t hash, Value& out) const {
        for (std::size_t i = 0; i < kProbes; ++i) {
            const Entry* e = slots_[(hash + i) & (kSlots - 1)].load(std::memory_order_acquire);
            if (!e) return false;
            if (e->hash == hash && e->word == word) {
                out = e->value;
                return true;
            }
        }
        return false;
    }
    void put(std::string_view word, std::size_t hash, const Value& value) const {
        if (word.size() >= kMaxWordBytes) return;
        auto* entry = new Entry{std::string(word), hash, value};
        for (std::size_t i = 0; i < kProbes; ++i) {
            Entry* expected = nullptr;
            auto& slot = slots_[(hash + i) & (kSlots - 1)];
            if (slot.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) return;
            if (expected->hash == hash && expected->word == word) break;
        }
        delete entry;
    }

private:
    struct Entry {
        std::string word;
        std::size_t hash;
        Value value;
    };
    std::unique_ptr<std::atomic<Entry*>[]> slots_;
};

// Open-addressing map from a pair of ids to (rank, merged id).
class MergeMap {
public:
    struct Entry {
        std::uint64_t key;
        std::uint32_t rank;
        TokenId merged;
    };
    void reserve(std::size_t n) {
        std::size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        slots_.assign(cap, Entry{kEmpty, 0, 0});
        mask_ = cap - 1;
    }
    void insert_or_assign(TokenId a, TokenId b, std::uint32_t rank, TokenId merged) {
        std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | b;
        std::size_t i = hash(key) & mask_;
        while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
        if (slots_[i].key == kEmpty) ++size_;
        slots_[i] = {key, rank, merged};
    }
    const Entry* find(TokenId a, TokenId b) const {
        if (slots_.empty()) return nullptr;
        std::uint64_t key = (static_cast<std::uint64_t>(a) << 32) | b;
        std::size_t i = hash(key) & mask_;
        while (true) {
            const Entry& e = slots_[i];
            if (e.key == key) return &e;
            if (e.key == kEmpty) return nullptr;
            i = (i + 1) & mask_;
        }
    }
    std::size_t size() const { return size_; }
    template <typename F>
    void for_each(F f) const {
        for (const auto& e : slots_)
            if (e.key != kEmpty) f(e);
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static std::size_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
    std::vector<Entry> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

// ----------------------------------------------------------------------------- BPE

class BpeModel : public ModelImpl {
public:
    explicit BpeModel(models::BpeOptions o)
        : vocab_(o.vocab),
          dropout_(o.dropout),
          unk_token_(std::move(o.unk_token)),
          prefix_(std::move(o.continuing_subword_prefix)),
          suffix_(std::move(o.end_of_word_suffix)),
          fuse_unk_(o.fuse_unk),
          byte_fallback_(o.byte_fallback),
          ignore_merges_(o.ignore_merges) {
        if (dropout_ && (*dropout_ < 0.0f || *dropout_ > 1.0f)) {
            base::fail("BPE dropout must be between 0 and 1, found {}", *dropout_);
        }
        if (dropout_ && *dropout_ > 0.0f) {
            PV_WARN("BPE dropout {} is ignored: encoding always applies every merge", *dropout_);
        }
        merges_.reserve(o.merges.size());
        std::size_t prefix_len = prefix_ ? prefix_->size() : 0;
        for (std::size_t i = 0; i < o.merges.size(); ++i) {
            const auto& [a, b] = o.merges[i];
            auto a_id = vocab_.find(a);
            if (!a_id) base::fail("BPE merge {} (\"{}\" \"{}\"): token \"{}\" is not in the vocabulary", i, a, b, a);
            auto b_id = vocab_.find(b);
            if (!b_id) base::fail("BPE merge {} (\"{}\" \"{}\"): token \"{}\" is not in the vocabulary", i, a, b, b);
            std::string merged = a;
            if (prefix_len > 0 && b.size() >= prefix_len && b.compare(0, prefix_len, *prefix_) == 0) {
                merged.append(b, prefix_len, std::string::npos);
            } else {
                merged += b;
            }
            auto m_id = vocab_.find(merged);
            if (!m_id) {
                base::fail("BPE merge {} (\"{}\" \"{}\"): merged token \"{}\" is not in the vocabulary", i, a, b,
                           merged);
            }
            merges_.insert_or_assign(*a_id, *b_id, static_cast<std::uint32_t>(i), *m_id);
        }
        merge_list_ = std::move(o.merges);
        if (byte_fallback_) {
            for (int b = 0; b < 256; ++b) byte_ids_[b] = vocab_.find(byte_token(static_cast<unsigned char>(b)));
        }
    }

    void tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
        if (word.empty()) return;
        if (ignore_merges_) {
            if (auto id = vocab_.find(word)) {
                out.push_back({*id, std::string(word), 0, word.size()});
                return;
            }
        }
        std::size_t hash = StringHash{}(word);
        Symbols symbols;
        if (!cache_.get(word, hash, symbols)) {
            symbols = merge_word(word);
            cache_.put(word, hash, symbols);
        }
        std::size_t offset = 0;
        for (const auto& [id, len] : symbols) {
            const std::string* text = vocab_.text(id);
            out.push_back({id, text ? *text : std::string(), offset, offset + len});
            offset += len;
        }
    }

    std::optional<TokenId> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    const std::string* id_to_token(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }
    void for_each_token(const std::function<void(const std::string&, TokenId)>& f) const override {
        for (const auto& [text, id] : vocab_.map()) f(text, id);
    }

    OJson to_json(bool with_vocab) const override {
        OJson j{{"type", "BPE"}};
        j["dropout"] = dropout_ ? OJson(*dropout_) : OJson(nullptr);
        j["unk_token"] = optional_string(unk_token_);
        j["continuing_subword_prefix"] = optional_string(prefix_);
        j["end_of_word_suffix"] = optional_string(suffix_);
        j["fuse_unk"] = fuse_unk_;
        j["byte_fallback"] = byte_fallback_;
        j["ignore_merges"] = ignore_merges_;
        if (!with_vocab) {
            j["vocab"] = fmt::format("<{} entries>", vocab_.size());
            j["merges"] = fmt::format("<{} merges>", merge_list_.size());
            return j;
        }
        j["vocab"] = vocab_object(vocab_);
        OJson merges = OJson::array();
        auto& list = merges.get_ref<OJson::array_t&>();
        list.reserve(merge_list_.size());
        for (const auto& [a, b] : merge_list_) list.push_back(OJson::array({a, b}));
        j["merges"] = std::move(merges);
        return j;
    }

private:
    // (id, byte length) of each symbol of a word after merging.
    using Symbols = std::vector<std::pair<TokenId, std::uint32_t>>;

    TokenId unk_id() const {
        auto id = vocab_.find(*unk_token_);
        if (!id) base::fail("BPE unknown token \"{}\" is not in the vocabulary", *unk_token_);
        return *id;
    }

    Symbols merge_word(std::string_view w) const {
        struct Symbol {
            TokenId id;
            int prev, next;
            std::uint32_t len;
        };
        std::vector<Symbol> symbols;
        symbols.reserve(w.size());
        auto add = [&](TokenId id, std::size_t len) {
            int n = static_cast<int>(symbols.size());
            if (n > 0) symbols.back().next = n;
            symbols.push_back({id, n - 1, -1, static_cast<std::uint32_t>(len)});
        };
        bool has_unk = false;
        TokenId unk_token_id = 0;
        std::size_t unk_len = 0;
        std::string piece;
        std::size_t pos = 0;
        while (pos < w.size()) {
            std::size_t start = pos;
            pos += utf8_len(static_cast<unsigned char>(w[pos]));
            std::size_t byte_len = pos - start;
            std::string_view ch = w.substr(start, byte_len);
            std::optional<TokenId> id;
            bool decorated = (start > 0 && prefix_) || (pos == w.size() && suffix_);
            if (decorated) {
                piece.clear();
                if (start > 0 && prefix_) piece += *prefix_;
                piece += ch;
                if (pos == w.size() && suffix_) piece += *suffix_;
                id = vocab_.find(piece);
            } else {
                id = vocab_.find(ch);
            }
            if (id) {
                if (has_unk) {
                    add(unk_token_id, unk_len);
                    has_unk = false;
                }
                add(*id, byte_len);
                continue;
            }
            if (byte_fallback_) {
                std::string_view bytes = decorated ? std::string_view(piece) : ch;
                bool all = true;
                for (unsigned char b : bytes) all = all && byte_ids_[b].has_value();
                if (all) {
                    for (unsigned char b : bytes) add(*byte_ids_[b], 1);
                    continue;
                }
            }
            if (unk_token_) {
                if (has_unk && fuse_unk_) {
                    unk_len += byte_len;
                } else {
                    if (has_unk) add(unk_token_id, unk_len);
                    has_unk = true;
                    unk_token_id = unk_id();
                    unk_len = byte_len;
                }
            }
        }
        if (has_unk) add(unk_token_id, unk_len);

        struct Merge {
            int pos;
            std::uint32_t rank;
            TokenId merged;
            bool operator<(const Merge& o) const {  // the queue yields the lowest rank, then the leftmost
                return rank != o.rank ? rank > o.rank : pos > o.pos;
            }
        };
        std::priority_queue<Merge> queue;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            if (auto* m = merges_.find(symbols[i].id, symbols[i + 1].id)) {
                queue.push({static_cast<int>(i), m->rank, m->merged});
            }
        }
        while (!queue.empty()) {
            Merge top = queue.top();
            queue.pop();
            Symbol& cur = symbols[top.pos];
            if (cur.len == 0 || cur.next == -1) continue;
            int next_pos = cur.next;
            Symbol right = symbols[next_pos];
            auto* m = merges_.find(cur.id, right.id);
            if (!m || m->merged != top.merged) continue;  // stale entry
            cur.id = top.merged;
            cur.len += right.len;
            cur.next = right.next;
            symbols[next_pos].len = 0;
            if (right.next >= 0) symbols[right.next].prev = top.pos;
            if (cur.prev >= 0) {
                if (auto* pm = merges_.find(symbols[cur.prev].id, cur.id)) queue.push({cur.prev, pm->rank, pm->merged});
            }
            if (cur.next >= 0) {
                if (auto* nm = merges_.find(cur.id, symbols[cur.next].id)) queue.push({top.pos, nm->rank, nm->merged});
            }
        }
        Symbols out;
        for (const auto& s : symbols)
            if (s.len != 0) out.emplace_back(s.id, s.len);
        return out;
    }

    VocabTable vocab_;
    MergeMap merges_;
    std::vector<std::pair<std::string, std::string>> merge_list_;
    std::optional<float> dropout_;
    std::optional<std::string> unk_token_;
    std::optional<std::string> prefix_;
    std::optional<std::string> suffix_;
    bool fuse_unk_, byte_fallback_, ignore_merges_;
    std::array<std::optional<TokenId>, 256> byte_ids_{};
    WordCache<Symbols> cache_;
};

// ----------------------------------------------------------------------------- WordPiece

class WordPieceModel : public ModelImpl {
public:
    explicit WordPieceModel(models::WordPieceOptions o)
        : vocab_(o.vocab),
          unk_token_(std::move(o.unk_token)),
          prefix_(std::move(o.continuing_subword_prefix)),
          max_chars_(o.max_input_chars_per_word) {}

    void tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
        if (base_count_chars(word) > max_chars_) {
            out.push_back({unk(), unk_token_, 0, word.size()});
            return;
        }
        std::size_t first = out.size();
        std::size_t start = 0;
        std::string candidate;
        while (start < word.size()) {
            std::size_t end = word.size();
            bool found = false;
            while (start < end) {
                candidate.clear();
                if (start > 0) candidate += prefix_;
                candidate.append(word.substr(start, end - start));
                if (auto id = vocab_.find(candidate)) {
                    out.push_back({*id, candidate, start, end});
                    found = true;
                    break;
                }
                std::size_t p = end;
                prev_char(word, p);
                end = p;
            }
            if (!found) {
                out.resize(first);
                out.push_back({unk(), unk_token_, 0, word.size()});
                return;
            }
            start = end;
        }
    }

    std::optional<TokenId> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    const std::string* id_to_token(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }
    void for_each_token(const std::function<void(const std::string&, TokenId)>& f) const override {
        for (const auto& [text, id] : vocab_.map()) f(text, id);
    }
    OJson to_json(bool with_vocab) const override {
        OJson j{{"type", "WordPiece"},
                {"unk_token", unk_token_},
                {"continuing_subword_prefix", prefix_},
                {"max_input_chars_per_word", max_chars_}};
        j["vocab"] = with_vocab ? vocab_object(vocab_) : OJson(fmt::format("<{} entries>", vocab_.size()));
        return j;
    }

private:
    static std::size_t base_count_chars(std::string_view s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }
    TokenId unk() const {
        auto id = vocab_.find(unk_token_);
        if (!id) base::fail("WordPiece unknown token \"{}\" is not in the vocabulary", unk_token_);
        return *id;
    }
    VocabTable vocab_;
    std::string unk_token_;
    std::string prefix_;
    std::size_t max_chars_;
};

// ----------------------------------------------------------------------------- WordLevel

class WordLevelModel : public ModelImpl {
public:
    explicit WordLevelModel(models::WordLevelOptions o) : vocab_(o.vocab), unk_token_(std::move(o.unk_token)) {}

    void tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
        if (auto id = vocab_.find(word)) {
            out.push_back({*id, std::string(word), 0, word.size()});
            return;
        }
        auto unk = vocab_.find(unk_token_);
        if (!unk) base::fail("WordLevel unknown token \"{}\" is not in the vocabulary", unk_token_);
        out.push_back({*unk, unk_token_, 0, word.size()});
    }
    std::optional<TokenId> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    const std::string* id_to_token(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }
    void for_each_token(const std::function<void(const std::string&, TokenId)>& f) const override {
        for (const auto& [text, id] : vocab_.map()) f(text, id);
    }
    OJson to_json(bool with_vocab) const override {
        OJson j{{"type", "WordLevel"}};
        j["vocab"] = with_vocab ? vocab_object(vocab_) : OJson(fmt::format("<{} entries>", vocab_.size()));
        j["unk_token"] = unk_token_;
        return j;
    }

private:
    VocabTable vocab_;
    std::string unk_token_;
};

// ----------------------------------------------------------------------------- Unigram

// A byte trie over the pieces for the prefix searches of the lattice.
class PieceTrie {
public:
    PieceTrie() { nodes_.emplace_back(); }
    void insert(std::string_view key, TokenId id) {
        std::uint32_t node = 0;
        for (unsigned char c : key) {
            auto& children = nodes_[node].children;
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& e, unsigned char v) { return e.first < v; });
            if (it != children.end() && it->first == c) {
                node = it->second;
            } else {
                auto next = static_cast<std::uint32_t>(nodes_.size());
                children.insert(it, {c, next});
                nodes_.emplace_back();
                node = next;
            }
        }
        nodes_[node].id = static_cast<std::int64_t>(id);
    }
    // Calls f(length, id) for each piece that starts `text`, shortest first.
    template <typename F>
    void prefixes(std::string_view text, F f) const {
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            const auto& children = nodes_[node].children;
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& e, unsigned char v) { return e.first < v; });
            if (it == children.end() || it->first != c) return;
            node = it->second;
            if (nodes_[node].id >= 0) f(i + 1, static_cast<TokenId>(nodes_[node].id));
        }
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children;
        std::int64_t id = -1;
    };
    std::vector<Node> nodes_;
};

class UnigramModel : public ModelImpl {
public:
    explicit UnigramModel(models::UnigramOptions o)
        : pieces_(std::move(o.vocab)), unk_id_(o.unk_id), byte_fallback_(o.byte_fallback) {
        if (pieces_.empty()) base::fail("Unigram vocabulary is empty");
        if (pieces_.size() > std::numeric_limits<TokenId>::max()) base::fail("Unigram vocabulary is too large");
        if (unk_id_ && *unk_id_ >= pieces_.size()) {
            base::fail("Unigram unk_id {} is outside the vocabulary of {} pieces", *unk_id_, pieces_.size());
        }
        min_score_ = std::numeric_limits<double>::infinity();
        ids_.reserve(pieces_.size());
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const auto& [piece, score] = pieces_[i];
            if (!std::isfinite(score)) base::fail("Unigram piece {} (\"{}\") has a score that is not finite", i, piece);
            ids_.insert_or_assign(piece, static_cast<TokenId>(i));
            min_score_ = std::min(min_score_, score);
            if (!piece.empty()) trie_.insert(piece, static_cast<TokenId>(i));
        }
        // The trie keeps the last id of a repeated piece, as the map does.
        if (byte_fallback_) {
            for (int b = 0; b < 256; ++b) {
                auto it = ids_.find(byte_token(static_cast<unsigned char>(b)));
                if (it != ids_.end()) byte_ids_[b] = it->second;
            }
        }
    }

    void tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
        if (word.empty()) return;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // byte ranges
        std::size_t hash = StringHash{}(word);
        if (!cache_.get(word, hash, pieces)) {
            pieces = best_path(word);
            cache_.put(word, hash, pieces);
        }
        for (auto [start, end] : pieces) {
            std::string_view piece = word.substr(start, end - start);
            auto it = ids_.find(piece);
            if (it != ids_.end()) {
                out.push_back({it->second, std::string(piece), start, end});
                continue;
            }
            if (byte_fallback_) {
                bool all = true;
                for (unsigned char b : piece) all = all && byte_ids_[b].has_value();
                if (all) {
                    for (unsigned char b : piece) out.push_back({*byte_ids_[b], byte_token(b), start, end});
                    continue;
                }
            }
            if (!unk_id_) base::fail("Unigram has no unknown token for \"{}\"", piece);
            out.push_back({static_cast<TokenId>(*unk_id_), std::string(piece), start, end});
        }
    }

    std::optional<TokenId> token_to_id(std::string_view token) const override {
        auto it = ids_.find(token);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* id_to_token(TokenId id) const override {
        return id < pieces_.size() ? &pieces_[id].first : nullptr;
    }
    std::size_t vocab_size() const override { return pieces_.size(); }
    void for_each_token(const std::function<void(const std::string&, TokenId)>& f) const override {
        for (const auto& [text, id] : ids_) f(text, id);
    }
    OJson to_json(bool with_vocab) const override {
        OJson j{{"type", "Unigram"}};
        j["unk_id"] = unk_id_ ? OJson(*unk_id_) : OJson(nullptr);
        if (with_vocab) {
            OJson vocab = OJson::array();
            auto& list = vocab.get_ref<OJson::array_t&>();
            list.reserve(pieces_.size());
            for (const auto& [piece, score] : pieces_) list.push_back(OJson::array({piece, score}));
            j["vocab"] = std::move(vocab);
        } else {
            j["vocab"] = fmt::format("<{} pieces>", pieces_.size());
        }
        j["byte_fallback"] = byte_fallback_;
        return j;
    }

private:
    static constexpr double kUnknownPenalty = 10.0;

    // The best segmentation by total score; unknown characters next to each
    // other come out as one piece.
    std::vector<std::pair<std::size_t, std::size_t>> best_path(std::string_view s) const {
        struct Node {
            double score = 0;
            std::int64_t starts_at = -1;
            TokenId id = 0;
        };
        std::vector<Node> best(s.size() + 1);
        double unk_score = min_score_ - kUnknownPenalty;
        std::size_t start = 0;
        while (start < s.size()) {
            double here = best[start].score;
            std::size_t char_len = utf8_len(static_cast<unsigned char>(s[start]));
            bool single = false;
            trie_.prefixes(s.substr(start), [&](std::size_t len, TokenId id) {
                Node& target = best[start + len];
                double candidate = pieces_[id].second + here;
                if (target.starts_at < 0 || candidate > target.score) {
                    target = {candidate, static_cast<std::int64_t>(start), id};
                }
                if (len == char_len) single = true;
            });
            if (!single) {
                if (!unk_id_) base::fail("Unigram has no unknown token for \"{}\"", s.substr(start, char_len));
                Node& target = best[start + char_len];
                double candidate = unk_score + here;
                if (target.starts_at < 0 || candidate > target.score) {
                    target = {candidate, static_cast<std::int64_t>(start), static_cast<TokenId>(*unk_id_)};
                }
            }
            start += char_len;
        }
        std::vector<std::pair<std::size_t, std::size_t>> out;
        std::size_t end = s.size();
        std::optional<std::pair<std::size_t, std::size_t>> unk_run;
        while (end > 0) {
            const Node& n = best[end];
            auto begin = static_cast<std::size_t>(n.starts_at);
            if (unk_id_ && n.id == *unk_id_) {
                unk_run = unk_run ? std::make_pair(begin, unk_run->second) : std::make_pair(begin, end);
            } else {
                if (unk_run) {
                    out.push_back(*unk_run);
                    unk_run.reset();
                }
                out.emplace_back(begin, end);
            }
            end = begin;
        }
        if (unk_run) out.push_back(*unk_run);
        std::reverse(out.begin(), out.end());
        return out;
    }

    std::vector<std::pair<std::string, double>> pieces_;
    TokenMap ids_;
    PieceTrie trie_;
    std::optional<std::size_t> unk_id_;
    bool byte_fallback_;
    double min_score_;
    std::array<std::optional<TokenId>, 256> byte_ids_{};
    WordCache<std::vector<std::pair<std::size_t, std::size_t>>> cache_;
};

template <typename T, typename O>
Model make(O options) {
    return Model(std::make_shared<const T>(std::move(options)));
}

models::Vocab vocab_from_json(const Json& j, const std::string& where) {
    if (!j.is_object()) json_fail(where, fmt::format("\"vocab\" must be an object of token ids, found {}", j.type_name()));
    models::Vocab vocab;
    vocab.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Json& v = it.value();
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            json_fail(where, fmt::format("vocab entry \"{}\" must be an unsigned id, found {}", it.key(), v.dump()));
        }
        std::uint64_t id = v.get<std::uint64_t>();
        if (id > std::numeric_limits<TokenId>::max()) {
            json_fail(where, fmt::format("vocab entry \"{}\" has id {} beyond 32 bits", it.key(), id));
        }
        vocab.emplace_back(it.key(), static_cast<TokenId>(id));
    }
    return vocab;
}

std::optional<std::string> optional_string_field(const Json& j, const char* key, const std::string& where) {
    const Json* v = json_optional(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) json_fail(where, fmt::format("\"{}\" must be a string or null", key));
    return v->get<std::string>();
}

Model bpe_from_json(const Json& j, const std::string& where) {
    models::BpeOptions o;
    o.vocab = vocab_from_json(json_field(j, "vocab", where), where);
    const Json& merges = json_field(j, "merges", where);
    if (!merges.is_array()) json_fail(where, "\"merges\" must be a list");
    o.merges.reserve(merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const Json& m = merges[i];
        if (m.is_string()) {
            const auto& s = m.get_ref<const std::string&>();
            auto space = s.find(' ');
            if (space == std::string::npos) {
                json_fail(where, fmt::format("merge {} (\"{}\") is not two tokens separated by a space", i, s));
            }
            o.merges.emplace_back(s.substr(0, space), s.substr(space + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            o.merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
            json_fail(where, fmt::format("merge {} must be \"a b\" or [\"a\", \"b\"], found {}", i, m.dump()));
        }
    }
    if (const Json* d = json_optional(j, "dropout")) {
        if (!d->is_number()) json_fail(where, "\"dropout\" must be a number or null");
        o.dropout = d->get<float>();
    }
    o.unk_token = optional_string_field(j, "unk_token", where);
    o.continuing_subword_prefix = optional_string_field(j, "continuing_subword_prefix", where);
    o.end_of_word_suffix = optional_string_field(j, "end_of_word_suffix", where);
    o.fuse_unk = json_bool_or(j, "fuse_unk", where, false);
    o.byte_fallback = json_bool_or(j, "byte_fallback", where, false);
    o.ignore_merges = json_bool_or(j, "ignore_merges", where, false);
    return models::bpe(std::move(o));
}

Model unigram_from_json(const Json& j, const std::string& where) {
    models::UnigramOptions o;
    const Json& vocab = json_field(j, "vocab", where);
    if (!vocab.is_array()) json_fail(where, "Unigram \"vocab\" must be a list of [piece, score]");
    o.vocab.reserve(vocab.size());
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        const Json& e = vocab[i];
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
            json_fail(where, fmt::format("Unigram vocab entry {} must be [piece, score], found {}", i, e.dump()));
        }
        o.vocab.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    if (const Json* u = json_optional(j, "unk_id")) o.unk_id = json_uint(*u, where + ".unk_id");
    o.byte_fallback = json_bool_or(j, "byte_fallback", where, false);
    return models::unigram(std::move(o));
}

}  // namespace

Model model_from_json(const Json& j, const std::string& where) {
    if (!j.is_object()) json_fail(where, fmt::format("expected an object, found {}", j.type_name()));
    std::string type = json_string_or(j, "type", where, "");
    if (type.empty()) {
        // Files from before the tag was written: tell the kinds apart by their fields.
        const Json* vocab = json_optional(j, "vocab");
        if (j.contains("merges")) type = "BPE";
        else if (vocab && vocab->is_array()) type = "Unigram";
        else if (j.contains("max_input_chars_per_word") || j.contains("continuing_subword_prefix")) type = "WordPiece";
        else type = "WordLevel";
    }
    try {
        if (type == "BPE") return bpe_from_json(j, where);
        if (type == "Unigram") return unigram_from_json(j, where);
        if (type == "WordPiece") {
            models::WordPieceOptions o;
            o.vocab = vocab_from_json(json_field(j, "vocab", where), where);
            o.unk_token = json_string_or(j, "unk_token", where, "[UNK]");
            o.continuing_subword_prefix = json_string_or(j, "continuing_subword_prefix", where, "##");
            o.max_input_chars_per_word = json_uint_or(j, "max_input_chars_per_word", where, 100);
            return models::wordpiece(std::move(o));
        }
        if (type == "WordLevel") {
            models::WordLevelOptions o;
            o.vocab = vocab_from_json(json_field(j, "vocab", where), where);
            o.unk_token = json_string_or(j, "unk_token", where, "[UNK]");
            return models::wordlevel(std::move(o));
        }
    } catch (const base::Error& e) {
        if (std::string_view(e.what()).starts_with("invalid tokenizer:")) throw;
        json_fail(where, e.what());
    }
    json_fail(where, fmt::format("unknown model type \"{}\"", type));
}

}  // namespace detail

Model::Model(std::shared_ptr<const detail::ModelImpl> impl) : impl_(std::move(impl)) {}

std::vector<ModelToken> Model::tokenize(std::string_view word) const {
    std::vector<ModelToken> out;
    impl_->tokenize(word, out);
    return out;
}
std::optional<TokenId> Model::token_to_id(std::string_view token) const { return impl_->token_to_id(token); }
std::optional<std::string> Model::id_to_token(TokenId id) const {
    const std::string* s = impl_->id_to_token(id);
    if (!s) return std::nullopt;
    return *s;
}
std::size_t Model::vocab_size() const { return impl_->vocab_size(); }

namespace models {
Model bpe(BpeOptions options) { return detail::make<detail::BpeModel>(std::move(options)); }
Model unigram(UnigramOptions options) { return detail::make<detail::UnigramModel>(std::move(options)); }
Model wordpiece(WordPieceOptions options) { return detail::make<detail::WordPieceModel>(std::move(options)); }
Model wordlevel(WordLevelOptions options) { return detail::make<detail::WordLevelModel>(std::move(options)); }
}  // namespace models

}  // namespace tokenizers
