#include "velto-nimbrel-core/utils/tokenizer.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/tokenizers/components.hpp"
#include "velto-nimbrel-core/utils/byte_table.hpp"
#include "velto-nimbrel-core/utils/tekken.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velto_nimbrel_core::utils {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string read_utf8(const fs::path& path) {
    std::string text = base::read_file(path);
    if (!base::utf8::is_valid(text)) throw base::Error(fmt::format("`{}` is not valid UTF-8", path.string()));
    return text;
}

// Standard alphabet, padding required.
std::string base64_decode(std::string_view in) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4 != 0) throw base::Error(fmt::format("Invalid base64 length {} in `{}`", in.size(), in));
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
                v[k] = 0;
                ++pad;
                continue;
            }
            v[k] = value(c);
            if (v[k] < 0 || pad > 0) throw base::Error(fmt::format("Invalid base64 symbol in `{}`", in));
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// Builds a document that keeps object keys in file order, in time linear in
// the text: nlohmann's own ordered parse searches each object's keys for
// every key it adds, which takes minutes for a vocabulary of 262k words.
// A repeated key keeps its first place and takes the last value, as there.
class OrderedBuilder {
public:
    explicit OrderedBuilder(OJson& root) : root_(root) {}

    bool null() { return put(OJson(nullptr)); }
    bool boolean(bool v) { return put(OJson(v)); }
    bool number_integer(OJson::number_integer_t v) { return put(OJson(v)); }
    bool number_unsigned(OJson::number_unsigned_t v) { return put(OJson(v)); }
    bool number_float(OJson::number_float_t v, const std::string&) { return put(OJson(v)); }
    bool string(std::string& v) { return put(OJson(std::move(v))); }
    bool binary(OJson::binary_t& v) { return put(OJson::binary(std::move(v))); }
    bool start_object(std::size_t) {
        open(OJson::object());
        return true;
    }
    bool key(std::string& k) {
        Frame& f = frames_.back();
        OJson::object_t& o = f.value->get_ref<OJson::object_t&>();
        const auto [it, fresh] = f.keys.emplace(k, o.size());
        if (fresh) o.emplace_back(std::move(k), nullptr);
        slot_ = &(o.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open(OJson::array());
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    struct Frame {
        OJson* value;
        std::unordered_map<std::string, std::size_t> keys;  // objects only
    };

    // Where the next value goes: the root, the slot of the last key, or the
    // end of the open array.
    OJson* target() {
        if (frames_.empty()) return &root_;
        OJson* top = frames_.back().value;
        if (top->is_array()) {
            top->get_ref<OJson::array_t&>().emplace_back();
            return &top->back();
        }
        return slot_;
    }
    bool put(OJson v) {
        *target() = std::move(v);
        return true;
    }
    void open(OJson v) {
        OJson* at = target();
        *at = std::move(v);
        frames_.push_back({at, {}});
    }

    OJson& root_;
    std::vector<Frame> frames_;
    OJson* slot_ = nullptr;
};

OJson parse_ordered(const std::string& text) {
    OJson doc;
    OrderedBuilder builder(doc);
    OJson::sax_parse(text, &builder);
    return doc;
}

}  // namespace

std::string repair_tokenizer_json(const std::string& text) {
    OJson doc;
    try {
        doc = parse_ordered(text);
    } catch (const std::exception& e) {
        throw base::Error(fmt::format("Invalid tokenizer.json: {}", e.what()));
    }
    if (!doc.is_object() || !doc.contains("added_tokens") || !doc["added_tokens"].is_array())
        throw base::Error("Invalid tokenizer.json: no \"added_tokens\" list");
    if (!doc.contains("model") || !doc["model"].is_object() || !doc["model"].contains("vocab") ||
        !doc["model"]["vocab"].is_object())
        throw base::Error("Invalid tokenizer.json: \"model\" \"vocab\" is not a map from token to id");
    OJson::object_t& vocab = doc["model"]["vocab"].get_ref<OJson::object_t&>();
    // The vocabulary as loaded; presence is always tested against it.
    std::unordered_set<std::string_view> loaded;
    loaded.reserve(vocab.size());
    for (const auto& [token, id] : vocab) {
        if (!id.is_number_unsigned())
            throw base::Error(fmt::format("Invalid tokenizer.json: vocabulary id of `{}` is not an unsigned integer", token));
        loaded.insert(token);
    }
    std::map<std::string, std::uint64_t> added;  // absent contents, each once
    std::vector<std::pair<std::string, std::uint64_t>> appended;
    for (const auto& entry : doc["added_tokens"]) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
            !entry.contains("content") || !entry["content"].is_string())
            throw base::Error("Invalid tokenizer.json: an added token without an unsigned \"id\" and a text \"content\"");
        const std::string& content = entry["content"].get_ref<const std::string&>();
        if (loaded.contains(content)) continue;
        const auto id = entry["id"].get<std::uint64_t>();
        const auto [it, fresh] = added.emplace(content, id);
        if (!fresh && it->second != id)
            throw base::Error(fmt::format("Invalid tokenizer.json: added token `{}` listed twice with ids {} and {}",
                                          content, it->second, id));
        if (fresh) appended.emplace_back(content, id);
    }
    // After the presence tests: appending may move the keys `loaded` views.
    loaded.clear();
    for (auto& [content, id] : appended) vocab.emplace_back(std::move(content), OJson(id));
    return doc.dump(2);
}

std::vector<std::pair<std::string, std::string>> tekken_merges(
    const std::vector<std::pair<std::string, std::uint32_t>>& ranks) {
    std::unordered_map<std::string, std::uint32_t> table(ranks.begin(), ranks.end());
    struct Candidate {
        std::string left, right;
        std::uint32_t rank, left_rank, right_rank;
    };
    std::vector<Candidate> merges;
    for (const auto& [bytes, rank] : ranks) {
        std::vector<Candidate> own;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            const auto l = table.find(bytes.substr(0, i));
            const auto r = table.find(bytes.substr(i));
            if (l != table.end() && r != table.end())
                own.push_back({l->first, r->first, rank, l->second, r->second});
        }
        std::stable_sort(own.begin(), own.end(), [](const Candidate& a, const Candidate& b) {
            return std::pair(a.left_rank, a.right_rank) < std::pair(b.left_rank, b.right_rank);
        });
        merges.insert(merges.end(), own.begin(), own.end());
    }
    std::stable_sort(merges.begin(), merges.end(), [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(merges.size());
    for (const auto& m : merges) out.emplace_back(tiktoken_byte_table(m.left), tiktoken_byte_table(m.right));
    return out;
}

tokenizers::Tokenizer load_tekken_tokenizer(const fs::path& path) {
    const TekkenTokenizer tekken = read_tekken(read_utf8(path));
    const std::uint64_t n = tekken.config.default_num_special_tokens;
    if (n > tekken.config.default_vocab_size)
        throw base::Error(fmt::format("tekken.json has {} special tokens but a vocabulary of only {}", n,
                                      tekken.config.default_vocab_size));
    const std::uint64_t inner = tekken.config.default_vocab_size - n;

    // Later entries with the same bytes replace the earlier rank, in file order.
    std::vector<std::pair<std::string, std::uint32_t>> ranks;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& entry : tekken.vocab) {
        if (entry.rank >= inner) continue;
        std::string bytes = base64_decode(entry.token_bytes);
        const auto rank = static_cast<std::uint32_t>(entry.rank);
        if (auto it = position.find(bytes); it != position.end()) {
            ranks[it->second].second = rank;
        } else {
            position.emplace(bytes, ranks.size());
            ranks.emplace_back(std::move(bytes), rank);
        }
    }

    tokenizers::models::BpeOptions options;
    for (const auto& [bytes, rank] : ranks)
        options.vocab.emplace_back(tiktoken_byte_table(bytes), static_cast<tokenizers::TokenId>(rank + n));
    options.merges = tekken_merges(ranks);

    std::map<std::uint64_t, std::string> special;
    for (const auto& s : tekken.special_tokens) special.insert_or_assign(s.rank, s.token_str);
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto it = special.find(i);
        names.push_back(it != special.end() ? it->second : fmt::format("<SPECIAL_{}>", i));
        options.vocab.emplace_back(names.back(), static_cast<tokenizers::TokenId>(i));
    }

    std::optional<tokenizers::Model> model;
    try {
        model = tokenizers::models::bpe(std::move(options));
    } catch (const std::exception& e) {
        throw base::Error(std::string("Failed to build BPE model: ") + e.what());
    }
    tokenizers::Tokenizer tokenizer(std::move(*model));
    std::optional<tokenizers::PreTokenizer> split;
    try {
        split = tokenizers::pre_tokenizers::split(tokenizers::Pattern::regex(tekken.config.pattern),
                                                  tokenizers::SplitBehavior::Isolated, false);
    } catch (const std::exception& e) {
        throw base::Error(std::string("Failed to create split pre-tokenizer: ") + e.what());
    }
    tokenizer.set_pre_tokenizer(
        tokenizers::pre_tokenizers::sequence({*split, tokenizers::pre_tokenizers::byte_level(false, true, true)}));
    tokenizer.set_decoder(tokenizers::decoders::byte_level(true, false, false));
    std::vector<tokenizers::AddedToken> added;
    for (auto& name : names) added.push_back(tokenizers::AddedToken::special_token(name));
    tokenizer.add_special_tokens(added);
    return tokenizer;
}

tokenizers::Tokenizer load_tokenizer_json(const fs::path& path,
                                          const std::optional<std::vector<std::string>>& extra_special_tokens) {
    const std::string last = path.filename().string();
    std::optional<tokenizers::Tokenizer> tokenizer;
    if (last == "tekken.json") {
        tokenizer = load_tekken_tokenizer(path);
    } else {
        tokenizer = tokenizers::Tokenizer::from_json(repair_tokenizer_json(read_utf8(path)));
    }
    if (extra_special_tokens && !extra_special_tokens->empty()) {
        std::vector<tokenizers::AddedToken> extra;
        for (const auto& t : *extra_special_tokens) extra.push_back(tokenizers::AddedToken::special_token(t));
        tokenizer->add_special_tokens(extra);
    }
    return std::move(*tokenizer);
}

}  // namespace velto_nimbrel_core::utils
