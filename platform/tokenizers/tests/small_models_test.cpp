// Small tokenizer files written here, one per family of components, each
// compared with the reference binding on the same texts.

#include "platform/tokenizers/tests/reference.hpp"
#include "platform/tokenizers/tokenizer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tokenizers {
namespace {

using nlohmann::ordered_json;
using testing::Request;

ordered_json added(int id, const std::string& content, bool special = true, bool normalized = false,
                   bool lstrip = false, bool rstrip = false, bool single_word = false) {
    return {{"id", id},           {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
            {"rstrip", rstrip},   {"normalized", normalized}, {"special", special}};
}

ordered_json file(ordered_json model, ordered_json normalizer = nullptr, ordered_json pre_tokenizer = nullptr,
                  ordered_json post_processor = nullptr, ordered_json decoder = nullptr,
                  ordered_json added_tokens = ordered_json::array()) {
    return {{"version", "1.0"},          {"truncation", nullptr},       {"padding", nullptr},
            {"added_tokens", added_tokens}, {"normalizer", normalizer}, {"pre_tokenizer", pre_tokenizer},
            {"post_processor", post_processor}, {"decoder", decoder}, {"model", model}};
}

ordered_json type(const char* t) { return {{"type", t}}; }

void check(const ordered_json& tokenizer_json, std::vector<std::string> texts,
           std::vector<std::pair<std::string, std::string>> pairs = {}, std::vector<std::vector<TokenId>> decode = {}) {
    Request request;
    request.tokenizer_json = tokenizer_json.dump();
    request.texts = std::move(texts);
    request.pairs = std::move(pairs);
    request.decode = std::move(decode);
    request.with_vocab = true;
    Tokenizer ours = Tokenizer::from_json(request.tokenizer_json);
    auto reference = testing::run_reference(request);
    testing::expect_same_as_reference(ours, request, reference);
    // What we write back reads as the same tokenizer.
    Tokenizer again = Tokenizer::from_json(ours.to_json(true));
    for (const auto& t : request.texts) EXPECT_EQ(again.encode(t).ids, ours.encode(t).ids) << t;
}

// A WordPiece vocabulary of single characters, so that every split the
// normalizer and pre-tokenizer make shows in the word ids and offsets.
ordered_json char_wordpiece(const std::vector<std::string>& texts) {
    std::set<std::string> chars;
    for (const auto& t : texts) {
        for (std::size_t i = 0; i < t.size();) {
            std::size_t n = 1;
            auto b = static_cast<unsigned char>(t[i]);
            if (b >= 0xF0) n = 4;
            else if (b >= 0xE0) n = 3;
            else if (b >= 0xC0) n = 2;
            std::string c = t.substr(i, n);
            chars.insert(c);
            std::string lower = c;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            chars.insert(lower);
            i += n;
        }
    }
    ordered_json vocab = ordered_json::object();
    int id = 0;
    vocab["[UNK]"] = id++;
    vocab["[CLS]"] = id++;
    vocab["[SEP]"] = id++;
    for (const auto& c : chars) {
        if (!vocab.contains(c)) vocab[c] = id++;
        if (!vocab.contains("##" + c)) vocab["##" + c] = id++;
    }
    return {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100}, {"vocab", vocab}};
}

const std::vector<std::string> kTexts = {
    "Hello, World! How's it going?",
    "  spaced   out\ttext\nnew line  ",
    "numbers 123 4567 and 8.9",
    "Ünïcödé àccents, ﬁ ligature, Ａｂｃ, ① ½",
    "中文字符和 mixed text",
    "a-b_c.d,e;f:g!h?i",
    "",
    "   ",
};

TEST(SmallTokenizers, PreTokenizersSplitLikeTheReference) {
    std::vector<ordered_json> pre_tokenizers = {
        type("Whitespace"),
        type("WhitespaceSplit"),
        type("BertPreTokenizer"),
        {{"type", "Punctuation"}, {"behavior", "Isolated"}},
        {{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}},
        {{"type", "Punctuation"}, {"behavior", "MergedWithNext"}},
        {{"type", "Punctuation"}, {"behavior", "Contiguous"}},
        {{"type", "Punctuation"}, {"behavior", "Removed"}},
        {{"type", "Digits"}, {"individual_digits", true}},
        {{"type", "Digits"}, {"individual_digits", false}},
        {{"type", "CharDelimiterSplit"}, {"delimiter", " "}},
        {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}},
        {{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}, {"behavior", "Removed"}, {"invert", false}},
        {{"type", "Split"}, {"pattern", {{"Regex", "\\w+"}}}, {"behavior", "Removed"}, {"invert", true}},
        {{"type", "Split"}, {"pattern", {{"Regex", "[aeiou]"}}}, {"behavior", "Contiguous"}, {"invert", false}},
        {{"type", "Split"}, {"pattern", {{"Regex", "[aeiou]"}}}, {"behavior", "MergedWithNext"}, {"invert", true}},
        {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}},
        {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}},
        {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}, {"split", false}},
        {{"type", "Sequence"},
         {"pretokenizers", {type("WhitespaceSplit"), {{"type", "Digits"}, {"individual_digits", true}}}}},
        {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}},
        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}},
    };
    auto model = char_wordpiece(kTexts);
    model["vocab"]["▁"] = model["vocab"].size();
    model["vocab"]["##▁"] = model["vocab"].size();
    for (const auto& p : pre_tokenizers) {
        SCOPED_TRACE(p.dump());
        // An added token between the pieces: "first" counts from the text's start only.
        check(file(model, nullptr, p, nullptr, nullptr, ordered_json::array({added(0, "[UNK]")})),
              {kTexts[0], kTexts[1], kTexts[2], kTexts[5], kTexts[6], kTexts[7], "x [UNK] y z"});
    }
}

TEST(SmallTokenizers, NormalizersChangeTextLikeTheReference) {
    std::vector<ordered_json> normalizers = {
        type("NFC"),
        type("NFD"),
        type("NFKC"),
        type("NFKD"),
        type("Lowercase"),
        {{"type", "Sequence"}, {"normalizers", {type("NFD"), type("StripAccents")}}},
        {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}},
        {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
        {{"type", "Prepend"}, {"prepend", "▁"}},
        {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}},
        {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
        {{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]"}}}, {"content", ""}},
        {{"type", "BertNormalizer"},
         {"clean_text", true},
         {"handle_chinese_chars", true},
         {"strip_accents", nullptr},
         {"lowercase", true}},
        {{"type", "BertNormalizer"},
         {"clean_text", true},
         {"handle_chinese_chars", false},
         {"strip_accents", false},
         {"lowercase", false}},
    };
    std::vector<std::string> texts = kTexts;
    texts.push_back("e\u0301 o\u0308 \u1e9b\u0323 İstanbul ΣΑΣ");
    texts.push_back("ctrl\u0001\u0007 \u00a0nbsp\u200b zero \ufffd");
    auto model = char_wordpiece(texts);
    for (const char* extra : {"▁", "e", "o", "i", "s", "h", "c", "u", "a", "n", "f", "1", "2", "3", "4", "5", "6", "7"}) {
        if (!model["vocab"].contains(extra)) model["vocab"][extra] = model["vocab"].size();
        std::string cont = std::string("##") + extra;
        if (!model["vocab"].contains(cont)) model["vocab"][cont] = model["vocab"].size();
    }
    for (const auto& n : normalizers) {
        SCOPED_TRACE(n.dump());
        check(file(model, n, type("WhitespaceSplit")), texts);
    }
}

TEST(SmallTokenizers, BertStyleWordPiece) {
    ordered_json vocab = ordered_json::object();
    for (const char* t : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "hello", "world", "un", "##aff", "##able",
                          "the", "quick", "brown", "fox", ",", "!", "?", "'", "s", "how", "it", "##s", "go", "##ing",
                          "中", "文", "cafe", "a", "##b", "##c", "."}) {
        vocab[t] = vocab.size();
    }
    ordered_json model{{"type", "WordPiece"},
                       {"unk_token", "[UNK]"},
                       {"continuing_subword_prefix", "##"},
                       {"max_input_chars_per_word", 10},
                       {"vocab", vocab}};
    ordered_json normalizer{{"type", "BertNormalizer"},
                            {"clean_text", true},
                            {"handle_chinese_chars", true},
                            {"strip_accents", nullptr},
                            {"lowercase", true}};
    ordered_json post{{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
    ordered_json decoder{{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
    ordered_json tokens = ordered_json::array({added(0, "[PAD]"), added(1, "[UNK]"), added(2, "[CLS]"), added(3, "[SEP]"),
                                               added(4, "[MASK]", true, false, true, false)});
    check(file(model, normalizer, type("BertPreTokenizer"), post, decoder, tokens),
          {"Hello, World!", "unaffable how's it going?", "CAFÉ 中文", "abc abcabcabcabcabc", "hello [MASK] world",
           "hello   [MASK]world", "?!.,", ""},
          {{"hello world", "the quick brown fox"}, {"", "hello"}},
          {{2, 5, 6, 3}, {7, 8, 9}, {5, 15, 18, 19, 30}, {4, 0, 1}});
}

TEST(SmallTokenizers, WordLevelWithTemplate) {
    ordered_json vocab{{"[UNK]", 0}, {"<s>", 1}, {"</s>", 2}, {"hello", 3}, {"world", 4}, {"!", 5}};
    ordered_json model{{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}};
    ordered_json post{
        {"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"pair", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}},
                  {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 1}}}}}},
        {"special_tokens",
         {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}},
          {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}};
    check(file(model, type("Lowercase"), type("Whitespace"), post, nullptr,
               ordered_json::array({added(1, "<s>"), added(2, "</s>"), added(6, "NEW", false, true)})),
          {"hello world!", "Hello there world", "hello</s>world", "new NEW New", ""}, {{"hello", "world !"}},
          {{1, 3, 4, 2}, {0, 6, 99}});
}

// A SentencePiece normalization map in the darts-clone double-array layout.
std::string precompiled_charsmap(const std::map<std::string, std::string>& rules) {
    struct Node {
        std::map<unsigned char, int> children;
        int value = -1;
    };
    std::vector<Node> nodes(1);
    std::string blob;
    for (const auto& [key, replacement] : rules) {
        int n = 0;
        for (unsigned char c : key) {
            auto it = nodes[n].children.find(c);
            if (it == nodes[n].children.end()) {
                nodes.push_back({});
                int next = static_cast<int>(nodes.size()) - 1;
                nodes[n].children[c] = next;
                n = next;
            } else {
                n = it->second;
            }
        }
        nodes[n].value = static_cast<int>(blob.size());
        blob += replacement;
        blob.push_back('\0');
    }
    std::vector<std::uint32_t> units(1024, 0);
    std::vector<bool> used(1024, false);
    std::set<std::uint32_t> bases;
    used[0] = true;
    std::vector<std::pair<int, std::uint32_t>> queue{{0, 0}};  // node, position
    for (std::size_t q = 0; q < queue.size(); ++q) {
        auto [n, pos] = queue[q];
        std::uint32_t base = 1;
        auto fits = [&](std::uint32_t b) {
            if (bases.count(b) || (nodes[n].value >= 0 && used[b])) return false;
            for (const auto& [c, child] : nodes[n].children)
                if (used[b ^ c]) return false;
            return true;
        };
        while (!fits(base)) ++base;
        bases.insert(base);
        std::uint32_t offset = pos ^ base;
        units[pos] |= offset << 10;
        if (nodes[n].value >= 0) {
            units[pos] |= 1u << 8;
            units[base] = (1u << 31) | static_cast<std::uint32_t>(nodes[n].value);
            used[base] = true;
        }
        for (const auto& [c, child] : nodes[n].children) {
            units[base ^ c] = c;
            used[base ^ c] = true;
            queue.push_back({child, base ^ c});
        }
    }
    std::string out;
    std::uint32_t size = static_cast<std::uint32_t>(units.size() * 4);
    out.append(reinterpret_cast<const char*>(&size), 4);
    out.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
    out += blob;
    return out;
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

TEST(SmallTokenizers, T5StyleUnigramWithPrecompiledNormalizer) {
    std::map<std::string, std::string> rules = {
        {"ｅ", "e"}, {"Ａ", "A"}, {"\u00a0", " "}, {"ﬁ", "fi"}, {"①", "1"}, {"e\u0301", "é"}, {"\u200b", ""},
        {"…", "..."}, {"Ⅻ", "XII"}};
    std::string charsmap = precompiled_charsmap(rules);
    ordered_json vocab = ordered_json::array();
    std::vector<std::pair<std::string, double>> pieces = {
        {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}, {"▁", -2.0}, {"▁the", -3.0}, {"▁quick", -5.0},
        {"▁brown", -5.5}, {"▁fox", -6.0}, {"▁fi", -4.0}, {"ne", -4.5}, {"▁A", -5.0}, {"e", -3.5}, {"x", -4.0},
        {"am", -4.2}, {"ple", -4.8}, {"▁1", -5.0}, {"é", -6.0}, {"...", -4.0}, {"XII", -7.0}, {"t", -3.0},
        {"h", -3.0}, {"q", -4.0}, {"u", -3.1}, {"i", -3.0}, {"c", -3.2}, {"k", -3.9}, {"b", -3.6}, {"r", -3.3},
        {"o", -3.0}, {"w", -3.7}, {"n", -3.0}, {"f", -3.4}, {"a", -3.0}, {"m", -3.5}, {"p", -3.6}, {"l", -3.2},
        {"s", -3.0}, {"▁th", -3.9}, {"he", -3.8}, {"▁a", -3.5}, {"▁b", -4.1}, {"ro", -4.3}, {"wn", -4.4}};
    for (const auto& [p, s] : pieces) vocab.push_back({p, s});
    ordered_json model{{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}};
    ordered_json normalizer{
        {"type", "Sequence"},
        {"normalizers",
         {{{"type", "Precompiled"}, {"precompiled_charsmap", base64(charsmap)}},
          {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}};
    ordered_json pre{{"type", "Sequence"},
                     {"pretokenizers",
                      {type("WhitespaceSplit"),
                       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}}}};
    ordered_json post{{"type", "TemplateProcessing"},
                      {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                  {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
                      {"pair", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "B"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
                      {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}};
    ordered_json decoder{{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
    check(file(model, normalizer, pre, post, decoder,
               ordered_json::array({added(0, "<pad>"), added(1, "</s>"), added(2, "<unk>")})),
          {"The quick brown fox", "the ｅxample Ａ ﬁne ① and cafe\u0301", "a\u00a0b   c\u200bd … Ⅻ",
           "unknown ☃ chars ☃☃ here", "the</s>quick", "   ", ""},
          {{"the fox", "quick brown"}}, {{4, 5, 6, 7, 1}, {3, 3, 2, 2, 4}});
}

TEST(SmallTokenizers, ClipStyleBpe) {
    // Byte-level characters alone and at word ends, and merges spelling a few words.
    ordered_json vocab = ordered_json::object();
    std::vector<std::string> byte_chars;
    for (int b = 0; b < 256; ++b) {
        bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        static int next = 256;
        int cp = same ? b : next++;
        std::string s;
        if (cp < 0x80) s.push_back(static_cast<char>(cp));
        else {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        byte_chars.push_back(s);
    }
    for (const auto& c : byte_chars) vocab[c] = vocab.size();
    for (const auto& c : byte_chars) vocab[c + "</w>"] = vocab.size();
    ordered_json merges = ordered_json::array();
    for (std::string word : {"a", "photo", "of", "cat", "dog", "the", "photograph", "cats"}) {
        std::string current(1, word[0]);
        for (std::size_t i = 1; i < word.size(); ++i) {
            std::string right(1, word[i]);
            if (i + 1 == word.size()) right += "</w>";
            std::string merged = current + right;
            if (!vocab.contains(merged)) {
                merges.push_back(current + " " + right);
                vocab[merged] = vocab.size();
            }
            current = merged;
        }
    }
    vocab["<|startoftext|>"] = vocab.size();
    vocab["<|endoftext|>"] = vocab.size();
    TokenId sot = vocab["<|startoftext|>"], eot = vocab["<|endoftext|>"];
    ordered_json model{{"type", "BPE"},
                       {"dropout", nullptr},
                       {"unk_token", "<|endoftext|>"},
                       {"continuing_subword_prefix", ""},
                       {"end_of_word_suffix", "</w>"},
                       {"fuse_unk", false},
                       {"byte_fallback", false},
                       {"vocab", vocab},
                       {"merges", merges}};
    ordered_json normalizer{
        {"type", "Sequence"},
        {"normalizers",
         {type("NFC"), {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}, type("Lowercase")}}};
    ordered_json pre{
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
           {"behavior", "Removed"},
           {"invert", true}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}};
    ordered_json post{{"type", "RobertaProcessing"},
                      {"sep", {"<|endoftext|>", eot}},
                      {"cls", {"<|startoftext|>", sot}},
                      {"trim_offsets", false},
                      {"add_prefix_space", false}};
    ordered_json decoder{{"type", "BPEDecoder"}, {"suffix", "</w>"}};
    check(file(model, normalizer, pre, post, decoder,
               ordered_json::array({added(sot, "<|startoftext|>", true, true), added(eot, "<|endoftext|>", true, false)})),
          {"a photo of a cat", "A  PHOTOGRAPH of\tCats!!", "the dog's photo, 42 cats", "café ☃ 日本",
           "a<|endoftext|>photo", ""},
          {{"a cat", "a dog"}}, {{sot, eot}});
}

TEST(SmallTokenizers, LlamaStyleBpeWithByteFallbackAndAddedTokenFlags) {
    ordered_json vocab{{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
    for (int b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = vocab.size();
    for (const char* t : {"▁", "h", "e", "l", "o", "w", "r", "d", "▁h", "▁he", "▁hel", "▁hell", "▁hello", "▁w", "or",
                          "▁wor", "▁worl", "▁world", "ll", "▁<", "x", "y"}) {
        vocab[t] = vocab.size();
    }
    ordered_json merges = ordered_json::array({"▁ h", "▁h e", "▁he l", "▁hel l", "▁hell o", "▁ w", "o r", "▁w or",
                                               "▁wor l", "▁worl d", "l l"});
    ordered_json model{{"type", "BPE"},           {"dropout", nullptr},   {"unk_token", "<unk>"},
                       {"continuing_subword_prefix", nullptr}, {"end_of_word_suffix", nullptr},
                       {"fuse_unk", true},        {"byte_fallback", true}, {"ignore_merges", false},
                       {"vocab", vocab},          {"merges", merges}};
    ordered_json normalizer{{"type", "Sequence"},
                            {"normalizers",
                             {{{"type", "Prepend"}, {"prepend", "▁"}},
                              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}}}};
    ordered_json post{{"type", "TemplateProcessing"},
                      {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
                      {"pair", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "<s>"}, {"type_id", 1}}}},
                                {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
                      {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}};
    ordered_json decoder{{"type", "Sequence"},
                         {"decoders",
                          {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                           type("ByteFallback"),
                           type("Fuse"),
                           {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
    auto tokens = ordered_json::array({added(0, "<unk>"), added(1, "<s>"), added(2, "</s>"),
                                       added(300, "<tool>", true, false, true, true),
                                       added(301, "word", false, false, false, false, true),
                                       added(302, "▁xy", false, true)});
    check(file(model, normalizer, nullptr, post, decoder, tokens),
          {"hello world", "hello ☃ world", "héllo</s>world", "hello   <tool>   world", "a word, swordfish word_x word",
           " xy xyz", "日本語 🍕", ""},
          {{"hello", "world"}},
          {{1, 271, 277}, {3 + 0xE2, 3 + 0x98, 3 + 0x83}, {3 + 0xE2, 3 + 0x98}, {1, 2, 300, 301, 302}});
}

TEST(SmallTokenizers, TruncationAndPaddingFromTheFile) {
    ordered_json vocab = ordered_json::object();
    vocab["[UNK]"] = 0;
    vocab["[PAD]"] = 1;
    vocab["[CLS]"] = 2;
    vocab["[SEP]"] = 3;
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = vocab.size();
    ordered_json model{{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}};
    ordered_json post{{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
    for (const char* strategy : {"LongestFirst", "OnlyFirst"}) {
        for (const char* direction : {"Right", "Left"}) {
            auto f = file(model, nullptr, type("WhitespaceSplit"), post);
            f["truncation"] = {{"direction", direction}, {"max_length", 9}, {"strategy", strategy}, {"stride", 1}};
            f["padding"] = {{"strategy", {{"Fixed", 9}}}, {"direction", direction},
                            {"pad_to_multiple_of", nullptr}, {"pad_id", 1}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
            SCOPED_TRACE(std::string(strategy) + " " + direction);
            std::vector<std::pair<std::string, std::string>> pairs = {{"a b c d e f g h", "i j"}};
            if (std::string(strategy) == "LongestFirst") pairs.push_back({"a b", "c d e f g h i"});
            check(f, {"a b c d e f g h i j k l m", "a b", ""}, pairs);
        }
    }
}


// Byte-level characters and a few merged words, as GPT-2-like files have them.
ordered_json byte_level_bpe(const std::vector<std::string>& words) {
    ordered_json vocab = ordered_json::object();
    std::vector<std::string> chars(256);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        int cp = same ? b : next++;
        if (cp < 0x80) chars[b] = std::string(1, static_cast<char>(cp));
        else chars[b] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        vocab[chars[b]] = vocab.size();
    }
    ordered_json merges = ordered_json::array();
    for (const auto& w : words) {
        std::string current = chars[static_cast<unsigned char>(w[0])];
        for (std::size_t i = 1; i < w.size(); ++i) {
            std::string right = chars[static_cast<unsigned char>(w[i])];
            if (!vocab.contains(current + right)) {
                merges.push_back({current, right});
                vocab[current + right] = vocab.size();
            }
            current += right;
        }
    }
    vocab["<s>"] = vocab.size();
    vocab["</s>"] = vocab.size();
    return {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab},
            {"merges", merges}};
}

TEST(SmallTokenizers, ByteLevelOffsetsAreTrimmedLikeTheReference) {
    auto model = byte_level_bpe({" hello", " world", "hello", " ", "  ", "   "});
    TokenId bos = model["vocab"]["<s>"], eos = model["vocab"]["</s>"];
    ordered_json pre{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
    ordered_json decoder{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
    std::vector<ordered_json> posts = {
        {{"type", "RobertaProcessing"}, {"sep", {"</s>", eos}}, {"cls", {"<s>", bos}}, {"trim_offsets", true},
         {"add_prefix_space", true}},
        {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}},
        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}},
    };
    for (const auto& post : posts) {
        SCOPED_TRACE(post.dump());
        check(file(model, nullptr, pre, post, decoder, ordered_json::array({added(bos, "<s>"), added(eos, "</s>")})),
              {"hello world", "  hello   world  ", "hello</s> world", "\t hello\n", " ", ""}, {{"hello", " world"}});
    }
}

TEST(SmallTokenizers, DecodersLikeTheReference) {
    std::vector<std::string> tokens = {"<pad>", "|", "h", "e", "l", "o", "##l", "##o", "▁he", "▁", "llo</w>", "wor</w>",
                                       "<0xE2>", "<0x98>", "<0x83>", "<0xFF>", " ", ".", "n't", "'s", "##s", "▁▁x"};
    ordered_json vocab = ordered_json::object();
    for (const auto& t : tokens) vocab[t] = vocab.size();
    ordered_json model{{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<pad>"}};
    std::vector<ordered_json> decoders = {
        {{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", true}},
        {{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", false}},
        {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}},
        {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", false}},
        {{"type", "BPEDecoder"}, {"suffix", "</w>"}},
        {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}},
        {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}, {"split", true}},
        type("ByteFallback"),
        {{"type", "Sequence"}, {"decoders", {type("ByteFallback"), type("Fuse")}}},
        {{"type", "Strip"}, {"content", "x"}, {"start", 2}, {"stop", 1}},
        {{"type", "Strip"}, {"content", "▁"}, {"start", 1}, {"stop", 0}},
        {{"type", "Replace"}, {"pattern", {{"Regex", "[lo]+"}}}, {"content", "_"}},
        {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}},
    };
    std::vector<std::vector<TokenId>> cases = {
        {2, 2, 3, 0, 4, 4, 5, 1, 2, 3},  // CTC-like runs with padding and a word delimiter
        {2, 6, 7, 17, 18, 16, 19, 20},    // word pieces and clean-up cases
        {8, 4, 9, 10, 11},                // metaspace and suffixes
        {12, 13, 14, 2, 12, 13, 15},      // whole and broken UTF-8 byte runs
        {21, 9, 8},
        {},
    };
    for (const auto& d : decoders) {
        SCOPED_TRACE(d.dump());
        check(file(model, nullptr, type("WhitespaceSplit"), nullptr, d), {"h e l o"}, {}, cases);
    }
}

}  // namespace
}  // namespace tokenizers
