// The library's own interface: building tokenizers in memory (as the GGUF
// loader does), the added vocabulary, batches, truncation and padding, and
// the errors for files that cannot work.

#include "platform/base/error.hpp"
#include "platform/tokenizers/tests/reference.hpp"
#include "platform/tokenizers/tokenizer.hpp"
#include "tools/testing/testing.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tokenizers {
namespace {

using ::testing::HasSubstr;

// The byte-level character of each byte, as GPT-2 vocabularies spell them.
std::string byte_char(int b) {
    static std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        int next = 256;
        for (int i = 0; i < 256; ++i) {
            bool same = (i >= 0x21 && i <= 0x7E) || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
            int cp = same ? i : next++;
            std::string s;
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else {
                s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            t[i] = s;
        }
        return t;
    }();
    return table[b];
}

// What the GGUF loader builds for a "gpt2" tokenizer: tokens in id order,
// "a b" merges, a Split on the GPT-2 pattern, byte-level pieces.
Tokenizer gpt2_style() {
    models::BpeOptions o;
    for (int b = 0; b < 256; ++b) o.vocab.emplace_back(byte_char(b), static_cast<TokenId>(b));
    std::vector<std::string> words = {"Hello", byte_char(' ') + "world", byte_char(' ') + "the", "12", "ab"};
    for (const auto& w : words) {
        // Merge left to right, one character at a time.
        std::string current = w.substr(0, byte_char(static_cast<unsigned char>(w[0])).size());
        std::size_t pos = current.size();
        while (pos < w.size()) {
            std::size_t n = (static_cast<unsigned char>(w[pos]) >= 0xC0) ? 2 : 1;
            std::string right = w.substr(pos, n);
            std::string merged = current + right;
            bool known = false;
            for (const auto& [t, id] : o.vocab) known = known || t == merged;
            if (!known) {
                o.merges.emplace_back(current, right);
                o.vocab.emplace_back(merged, static_cast<TokenId>(o.vocab.size()));
            }
            current = merged;
            pos += n;
        }
    }
    TokenId next = static_cast<TokenId>(o.vocab.size());
    o.vocab.emplace_back("<|bos|>", next);
    o.vocab.emplace_back("<|eos|>", next + 1);
    Tokenizer t(models::bpe(std::move(o)));
    t.set_pre_tokenizer(pre_tokenizers::sequence(
        {pre_tokenizers::split(
             Pattern::regex(
                 R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"),
             SplitBehavior::Isolated, false),
         pre_tokenizers::byte_level(false, false, false)}));
    t.set_post_processor(processors::byte_level(false, false, false));
    t.set_decoder(decoders::byte_level(false, false, false));
    std::vector<std::string> special = {"<|bos|>", "<|eos|>"};
    t.add_special_tokens(special);
    return t;
}

// What the GGUF loader builds for a "llama" tokenizer: a Unigram model from
// tokens and scores with byte fallback, and the SentencePiece-like pieces.
Tokenizer llama_style() {
    models::UnigramOptions o;
    o.vocab = {{"<unk>", 0.0}, {"<s>", 0.0}, {"</s>", 0.0}};
    for (int b = 0; b < 256; ++b) o.vocab.emplace_back(fmt::format("<0x{:02X}>", b), 0.0);
    std::vector<std::pair<std::string, double>> pieces = {
        {"▁", -1.0},      {"▁Hello", -5.0}, {"▁world", -5.0}, {"▁the", -3.0}, {"▁a", -3.0}, {"H", -4.0},
        {"e", -2.0},      {"l", -2.0},      {"o", -2.0},      {"w", -3.0},    {"r", -2.5},  {"d", -2.5},
        {"▁wor", -4.0},   {"ld", -3.5},     {"t", -2.0},      {"h", -2.0},    {"a", -2.0},  {"lo", -3.1}};
    o.vocab.insert(o.vocab.end(), pieces.begin(), pieces.end());
    o.unk_id = 0;
    o.byte_fallback = true;
    Tokenizer t(models::unigram(std::move(o)));
    t.set_normalizer(normalizers::sequence(
        {normalizers::prepend("▁"), normalizers::replace(Pattern::string(" "), "▁")}));
    t.set_decoder(decoders::sequence({decoders::replace(Pattern::string("▁"), " "), decoders::byte_fallback(),
                                      decoders::fuse(), decoders::strip(U' ', 1, 0)}));
    std::vector<std::string> special = {"<s>", "</s>", "<unk>"};
    t.add_special_tokens(special);
    return t;
}

void expect_same_as_reference(const Tokenizer& t, std::vector<std::string> texts) {
    testing::Request request;
    request.tokenizer_json = t.to_json();
    request.texts = std::move(texts);
    request.decode = {{0, 1, 2, 3}, {300, 301}};
    request.with_vocab = true;
    testing::expect_same_as_reference(t, request, testing::run_reference(request));
}

TEST(InMemoryTokenizers, Gpt2StyleBpeMatchesTheReference) {
    Tokenizer t = gpt2_style();
    EXPECT_EQ(t.encode("Hello world").ids, (std::vector<TokenId>{*t.token_to_id("Hello"),
                                                               *t.token_to_id(byte_char(' ') + "world")}));
    EXPECT_EQ(t.decode(t.encode("Hello world<|eos|> the 12ab ☃").ids), "Hello world<|eos|> the 12ab ☃");
    expect_same_as_reference(t, {"Hello world", "<|bos|>Hello the world<|eos|>", "12 123 ab abc", "it's ☃ 日本\n\n x",
                                 "  spaces  ", ""});
}

TEST(InMemoryTokenizers, LlamaStyleUnigramMatchesTheReference) {
    Tokenizer t = llama_style();
    EXPECT_EQ(t.encode("Hello world", false).ids,
              (std::vector<TokenId>{*t.token_to_id("▁Hello"), *t.token_to_id("▁world")}));
    // A character outside the vocabulary falls back to its bytes.
    auto ids = t.encode("a ☃", false).ids;
    EXPECT_EQ(t.decode(ids), "a ☃");
    expect_same_as_reference(t, {"Hello world", "<s>Hello</s> the", "a ☃ z", "helo wrld", "", "   "});
}

TEST(InMemoryTokenizers, TekkenStyleSpecialTokensComeFirst) {
    // Special names hold ids 0..n-1 and ordinary tokens start at n.
    models::BpeOptions o;
    o.vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
    for (int b = 0; b < 256; ++b) o.vocab.emplace_back(byte_char(b), static_cast<TokenId>(3 + b));
    o.vocab.emplace_back("ab", 259);
    o.merges = {{"a", "b"}};
    Tokenizer t(models::bpe(std::move(o)));
    t.set_pre_tokenizer(pre_tokenizers::sequence(
        {pre_tokenizers::split(Pattern::regex(R"(\p{L}+|\s+)"), SplitBehavior::Isolated, false),
         pre_tokenizers::byte_level(false, true, true)}));
    t.set_decoder(decoders::byte_level());
    std::vector<std::string> special = {"<unk>", "<s>", "</s>"};
    t.add_special_tokens(special);
    EXPECT_EQ(t.encode("<s>ab a").ids, (std::vector<TokenId>{1, 259, 3 + ' ', 3 + 'a'}));
    EXPECT_EQ(t.decode(std::vector<TokenId>{1, 259, 2}, true), "ab");
    EXPECT_EQ(t.decode(std::vector<TokenId>{1, 259, 2}, false), "<s>ab</s>");
}

TEST(AddedVocabulary, IdsFollowTheModelAndEachOther) {
    models::WordLevelOptions o;
    o.vocab = {{"[UNK]", 0}, {"a", 1}, {"b", 2}};
    Tokenizer t(models::wordlevel(std::move(o)));
    t.set_pre_tokenizer(pre_tokenizers::whitespace_split());
    std::vector<AddedToken> tokens = {AddedToken("b"), AddedToken("<x>", true), AddedToken("<y>"), AddedToken("")};
    EXPECT_EQ(t.add_tokens(tokens), 3u);  // the empty one is ignored
    EXPECT_EQ(t.token_to_id("b"), 2u);    // a model token keeps its id
    EXPECT_EQ(t.token_to_id("<x>"), 3u);
    EXPECT_EQ(t.token_to_id("<y>"), 4u);
    EXPECT_EQ(t.add_tokens(tokens), 0u);  // nothing new the second time
    EXPECT_EQ(t.id_to_token(4), "<y>");
    EXPECT_EQ(t.id_to_token(1), "a");
    EXPECT_EQ(t.id_to_token(99), std::nullopt);
    EXPECT_TRUE(t.is_special_token("<x>"));
    EXPECT_FALSE(t.is_special_token("<y>"));
    EXPECT_EQ(t.vocab_size(false), 3u);
    EXPECT_EQ(t.vocab_size(true), 5u);
    EXPECT_EQ(t.vocab(true).at("<x>"), 3u);
    EXPECT_EQ(t.vocab(false).count("<x>"), 0u);
    EXPECT_EQ(t.encode("a<x>b <y>").ids, (std::vector<TokenId>{1, 3, 2, 4}));
    EXPECT_EQ(t.decode(std::vector<TokenId>{1, 3, 4, 42}, true), "a <y>");

    // A copy is independent of the original.
    Tokenizer copy = t;
    std::vector<std::string> more = {"<z>"};
    copy.add_special_tokens(more);
    EXPECT_EQ(copy.token_to_id("<z>"), 5u);
    EXPECT_EQ(t.token_to_id("<z>"), std::nullopt);
}

TEST(Batches, KeepOrderAndPadTogether) {
    Tokenizer t = gpt2_style();
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 17), 'a') + " Hello");
    auto batch = t.encode_batch(texts);
    ASSERT_EQ(batch.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batch[i].ids, t.encode(texts[i]).ids);

    std::vector<std::vector<TokenId>> lists;
    for (const auto& e : batch) lists.push_back(e.ids);
    auto decoded = t.decode_batch(lists);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]);

    PaddingParams padding;
    padding.pad_id = 7;
    padding.pad_to_multiple_of = 8;
    padding.direction = PaddingDirection::Left;
    t.set_padding(padding);
    std::vector<std::string> two = {"Hello", "Hello world the 12"};
    auto padded = t.encode_batch(two);
    ASSERT_EQ(padded[0].size(), 8u);
    ASSERT_EQ(padded[1].size(), 8u);
    EXPECT_EQ(padded[0].ids.front(), 7u);
    EXPECT_EQ(padded[0].attention_mask.front(), 0u);
    EXPECT_EQ(padded[0].attention_mask.back(), 1u);
    EXPECT_EQ(t.encode("Hello").size(), 8u);
}

TEST(Truncation, RefusesStridesThatCannotWork) {
    models::WordLevelOptions o;
    o.vocab = {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"a", 3}};
    Tokenizer t(models::wordlevel(std::move(o)));
    t.set_pre_tokenizer(pre_tokenizers::whitespace_split());
    t.set_post_processor(processors::bert({"[SEP]", 2}, {"[CLS]", 1}));
    TruncationParams p;
    p.max_length = 4;
    p.stride = 2;
    EXPECT_THROW(t.set_truncation(p), base::Error);  // 4 less 2 special tokens leaves no room for a stride of 2
    p.stride = 1;
    t.set_truncation(p);
    auto e = t.encode("a a a a a");
    EXPECT_EQ(e.ids, (std::vector<TokenId>{1, 3, 3, 2}));
    ASSERT_EQ(e.overflowing.size(), 3u);  // windows of 2 moving by 1 over 5 tokens
    // A pair that leaves one side fewer tokens than the stride is an error, not a crash.
    p.max_length = 7;
    p.stride = 2;
    t.set_truncation(p);
    EXPECT_THROW(t.encode_pair("a a a a a a a a", "a a a"), base::Error);
}

TEST(Encoding, RejectsTextThatIsNotUtf8) {
    Tokenizer t = gpt2_style();
    EXPECT_THROW(t.encode("bad \xff byte"), base::Error);
    std::vector<std::string> texts = {"fine", "bad \xc3"};
    EXPECT_THROW(t.encode_batch(texts), base::Error);
}

TEST(Serialization, WritesTwoSpaceIndentedJsonThatReadsBack) {
    Tokenizer t = llama_style();
    std::string pretty = t.to_json(true);
    EXPECT_THAT(pretty, HasSubstr("\n  \"version\": \"1.0\""));
    Tokenizer back = Tokenizer::from_json(pretty);
    EXPECT_EQ(back.to_json(true), pretty);
    EXPECT_EQ(back.encode("Hello world").ids, t.encode("Hello world").ids);
    std::string description = t.describe();
    EXPECT_THAT(description, HasSubstr("Unigram"));
    EXPECT_LT(description.size(), 2000u);
}

TEST(Loading, ReadsFilesAndNamesThemInErrors) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "tokenizer.json", llama_style().to_json());
    EXPECT_EQ(Tokenizer::from_file(dir / "tokenizer.json").encode("the").ids, llama_style().encode("the").ids);
    try {
        Tokenizer::from_file(dir / "missing.json");
        FAIL() << "a missing file loaded";
    } catch (const base::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing.json"));
    }
}

TEST(Loading, MalformedFilesGiveClearErrors) {
    const std::string bpe_model =
        R"("model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})";
    struct Case {
        std::string json;
        std::string message;
    };
    std::vector<Case> cases = {
        {"", "not valid JSON"},
        {"{\"model\": ", "not valid JSON"},
        {"[1, 2]", "expected an object"},
        {"{}", "missing field \"model\""},
        {R"({"model": {"type": "Magic"}})", "unknown model type \"Magic\""},
        {R"({"model": {"type": "BPE", "vocab": [1], "merges": []}})", "\"vocab\" must be an object"},
        {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "vocab entry \"a\""},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a c"]}})", "token \"c\" is not in the vocabulary"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a a"]}})", "merged token \"aa\""},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["aa"]}})", "two tokens separated by a space"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [["a"]]}})", "merge 0 must be"},
        {R"({"model": {"type": "Unigram", "vocab": []}})", "Unigram vocabulary is empty"},
        {R"({"model": {"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": 3}})", "unk_id 3 is outside"},
        {R"({"model": {"type": "Unigram", "vocab": [["a", "x"]]}})", "must be [piece, score]"},
        {R"({"model": {"type": "WordPiece", "vocab": {"a": "zero"}}})", "vocab entry \"a\""},
        {"{" + bpe_model + R"(, "normalizer": {"type": "Shout"}})", "unknown normalizer type \"Shout\""},
        {"{" + bpe_model + R"(, "normalizer": {"type": "Replace", "pattern": {"Regex": "(("}, "content": ""}})",
         "invalid regular expression"},
        {"{" + bpe_model + R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "!!!!"}})",
         "not valid base64"},
        {"{" + bpe_model + R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "AQAAAA=="}})",
         "invalid precompiled charsmap"},
        {"{" + bpe_model + R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "[a-"}, "behavior": "Isolated"}})",
         "pre_tokenizer"},
        {"{" + bpe_model + R"(, "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "Sideways"}})",
         "unknown split behavior"},
        {"{" + bpe_model + R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Nope"}]}})",
         "pre_tokenizer.pretokenizers[0]"},
        {"{" + bpe_model + R"(, "decoder": {"type": "Strip", "content": "ab", "start": 1, "stop": 0}})",
         "one-character string"},
        {"{" + bpe_model + R"(, "post_processor": {"type": "TemplateProcessing", "single": "$A [SEP]", "pair": "$A $B", "special_tokens": {}}})",
         "\"[SEP]\" which is not among its special tokens"},
        {"{" + bpe_model + R"(, "added_tokens": [{"content": "x"}]})", "added_tokens[0]: missing field \"id\""},
        {"{" + bpe_model + R"(, "added_tokens": [{"id": 1, "content": 5}]})", "\"content\" must be a string"},
        {"{" + bpe_model + R"(, "truncation": {"max_length": "long"}})", "truncation.max_length"},
        {"{" + bpe_model + R"(, "padding": {"strategy": "Sometimes"}})", "\"strategy\" must be"},
    };
    std::string nested = R"({"type": "Lowercase"})";
    for (int i = 0; i < 200; ++i) nested = R"({"type": "Sequence", "normalizers": [)" + nested + "]}";
    cases.push_back({"{" + bpe_model + R"(, "normalizer": )" + nested + "}", "nested more than 64 deep"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 300));
        try {
            Tokenizer::from_json(c.json);
            ADD_FAILURE() << "loaded";
        } catch (const base::Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(Decoders, StripNeverCutsPastTheToken) {
    // Stripping more than a token holds leaves it empty (the reference binding panics here).
    Decoder d = decoders::strip(U'h', 2, 1);
    EXPECT_EQ(d.decode({"h", "hh", "hah", "ha"}), "aa");
}

TEST(Models, TokenizeWordsDirectly) {
    models::WordPieceOptions o;
    o.vocab = {{"[UNK]", 0}, {"un", 1}, {"##aff", 2}, {"##able", 3}};
    Model m = models::wordpiece(std::move(o));
    auto tokens = m.tokenize("unaffable");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[1].value, "##aff");
    EXPECT_EQ(tokens[1].start, 2u);
    EXPECT_EQ(tokens[1].end, 5u);
    EXPECT_EQ(m.tokenize("unknown")[0].id, 0u);
    EXPECT_EQ(m.vocab_size(), 4u);
    EXPECT_EQ(m.id_to_token(3), "##able");

    models::BpeOptions bad;
    bad.vocab = {{"a", 0}};
    bad.unk_token = "<unk>";
    Model bpe = models::bpe(std::move(bad));
    EXPECT_THROW(bpe.tokenize("b"), base::Error);  // the unknown token is not in the vocabulary
}

}  // namespace
}  // namespace tokenizers
