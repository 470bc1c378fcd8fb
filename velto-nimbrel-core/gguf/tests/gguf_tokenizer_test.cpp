// Tokenizers built from GGUF metadata: the failures of malformed metadata, and
// vocabularies taken from real tokenizer.json files that must encode as the
// reference tokenizer binding encodes the file they came from.

#include "velto-nimbrel-core/gguf/chat_template.hpp"
#include "velto-nimbrel-core/gguf/gguf_tokenizer.hpp"

#include "platform/base/error.hpp"
#include "platform/tokenizers/tests/reference.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using namespace velto_nimbrel_core::gguf;
using tensor::GgufValueType;
using V = tensor::GgufValue;

V strings(const std::vector<std::string>& items) {
    std::vector<V> v;
    for (const auto& s : items) v.emplace_back(s);
    return V::array(GgufValueType::String, std::move(v));
}

V floats(std::size_t n) {
    std::vector<V> v;
    for (std::size_t i = 0; i < n; ++i) v.emplace_back(-static_cast<float>(i));
    return V::array(GgufValueType::F32, std::move(v));
}

GgufContent content_of(std::map<std::string, V> metadata) {
    GgufContent c;
    c.all_metadata = std::move(metadata);
    return c;
}

std::string error_of(const GgufContent& c) {
    try {
        gguf_tokenizer_from_metadata(c);
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

const std::vector<std::string> kTokens = {"<unk>", "<s>", "</s>", "a", "b", "ab", "\xE2\x96\x81", "\xE2\x96\x81" "ab"};

std::map<std::string, V> unigram_metadata() {
    return {{"tokenizer.ggml.model", V("llama")},
            {"tokenizer.ggml.tokens", strings(kTokens)},
            {"tokenizer.ggml.scores", floats(kTokens.size())},
            {"tokenizer.ggml.eos_token_id", V(2u)},
            {"tokenizer.ggml.bos_token_id", V(1u)}};
}

std::map<std::string, V> bpe_metadata() {
    return {{"tokenizer.ggml.model", V("gpt2")},
            {"tokenizer.ggml.tokens", strings({"a", "b", "ab", "<|end|>", "c", "b"})},
            {"tokenizer.ggml.merges", strings({"a b"})},
            {"tokenizer.ggml.eos_token_id", V(3u)}};
}

TEST(GgufTokenizer, MalformedMetadataFails) {
    struct Case {
        std::string name;
        std::map<std::string, V> metadata;
        std::string error;
    };
    auto with = [](std::map<std::string, V> m, const std::string& key, std::optional<V> value) {
        if (value) m.insert_or_assign(key, *value);
        else m.erase(key);
        return m;
    };
    const std::vector<Case> cases = {
        {"capital model", with(unigram_metadata(), "tokenizer.ggml.model", V("Llama")),
         "Tokenizer model `Llama` not supported."},
        {"no eos", with(unigram_metadata(), "tokenizer.ggml.eos_token_id", std::nullopt),
         "Tokenizer is missing required props"},
        {"eos of another type", with(unigram_metadata(), "tokenizer.ggml.eos_token_id", V(std::int32_t{2})),
         "`tokenizer.ggml.eos_token_id` `value is not a `u32``"},
        {"model not a string", with(unigram_metadata(), "tokenizer.ggml.model", V(1u)),
         "`tokenizer.ggml.model` `value is not a `String``"},
        {"tokens not an array", with(unigram_metadata(), "tokenizer.ggml.tokens", V("a")),
         "`tokenizer.ggml.tokens` `value is not a `Vec``"},
        {"no scores", with(unigram_metadata(), "tokenizer.ggml.scores", std::nullopt),
         "`llama` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
        {"a score of another type",
         with(unigram_metadata(), "tokenizer.ggml.scores", V::array(GgufValueType::U32, {V(1u)})),
         "`llama` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
        {"replit without scores",
         with(with(unigram_metadata(), "tokenizer.ggml.scores", std::nullopt), "tokenizer.ggml.model", V("replit")),
         "`replit` unigram tokenizer is missing required metadata `tokenizer.ggml.scores`"},
        {"no merges", with(bpe_metadata(), "tokenizer.ggml.merges", std::nullopt), "BPE tokenizer must include merges"},
        {"three-part merge", with(bpe_metadata(), "tokenizer.ggml.merges", strings({"a b c"})),
         "Failed to convert split into 2-tuple"},
        {"merge without space", with(bpe_metadata(), "tokenizer.ggml.merges", strings({"ab"})),
         "Failed to convert split into 2-tuple"},
        {"eos outside vocabulary", with(bpe_metadata(), "tokenizer.ggml.eos_token_id", V(60u)),
         "GGUF tokenizer end token id 60 is outside the vocabulary of 6 tokens"},
        {"unigram begin outside vocabulary", with(unigram_metadata(), "tokenizer.ggml.bos_token_id", V(8u)),
         "GGUF tokenizer begin token id 8 is outside the vocabulary of 8 tokens"},
        {"token types of another type",
         with(unigram_metadata(), "tokenizer.ggml.token_type", V::array(GgufValueType::U32, {V(1u)})),
         "`tokenizer.ggml.token_type` must be an array of i32 token types"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(content_of(c.metadata)), c.error) << c.name;
}

TEST(GgufTokenizer, SpecialTokensAndTexts) {
    // Unigram without an unknown id: token 0 is registered, `unk` absent.
    auto m = unigram_metadata();
    std::vector<V> types(kTokens.size(), V(std::int32_t{1}));
    types[5] = V(std::int32_t{3});
    m["tokenizer.ggml.token_type"] = V::array(GgufValueType::I32, types);
    GgufTokenizerConversion u = gguf_tokenizer_from_metadata(content_of(m));
    EXPECT_EQ(u.bos, "<s>");
    EXPECT_EQ(u.eos, "</s>");
    EXPECT_EQ(u.unk, std::nullopt);
    EXPECT_TRUE(u.tokenizer.is_special_token("<unk>"));
    EXPECT_TRUE(u.tokenizer.is_special_token("ab"));
    EXPECT_FALSE(u.tokenizer.is_special_token("a"));
    EXPECT_EQ(u.tokenizer.decode(u.tokenizer.encode_ids("ab", false)), "ab");

    // A token-type list of another length registers nothing by type.
    types.pop_back();
    m["tokenizer.ggml.token_type"] = V::array(GgufValueType::I32, types);
    EXPECT_FALSE(gguf_tokenizer_from_metadata(content_of(m)).tokenizer.is_special_token("ab"));

    // A begin id stored signed is still read.
    m["tokenizer.ggml.bos_token_id"] = V(std::int32_t{1});
    EXPECT_EQ(gguf_tokenizer_from_metadata(content_of(m)).bos, "<s>");

    // BPE: no unknown token; the later of two equal texts wins.
    GgufTokenizerConversion b = gguf_tokenizer_from_metadata(content_of(bpe_metadata()));
    EXPECT_EQ(b.unk, std::nullopt);
    EXPECT_EQ(b.bos, std::nullopt);
    EXPECT_EQ(b.eos, "<|end|>");
    EXPECT_EQ(b.tokenizer.token_to_id("b"), 5u);
    EXPECT_EQ(b.tokenizer.encode_ids("ab<|end|>", false), (std::vector<std::uint32_t>{2, 3}));
}

TEST(GgufTokenizer, StoredChatTemplate) {
    EXPECT_EQ(discover_gguf_chat_template(content_of({})), std::nullopt);
    EXPECT_EQ(discover_gguf_chat_template(content_of({{"tokenizer.chat_template", V("a\nb")}})), "a\nb");
    try {
        discover_gguf_chat_template(content_of({{"tokenizer.chat_template", V(1u)}}));
        ADD_FAILURE();
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "`tokenizer.chat_template` `value is not a `String``");
    }
}

// ---- against the reference binding

namespace ref = tokenizers::testing;

struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<std::int32_t> types;
};

Vocabulary vocabulary_of(const nlohmann::json& file) {
    std::map<std::uint32_t, std::pair<std::string, std::int32_t>> by_id;
    for (const auto& [text, id] : file["model"]["vocab"].items()) by_id[id.get<std::uint32_t>()] = {text, 1};
    for (const auto& t : file["added_tokens"]) by_id[t["id"].get<std::uint32_t>()] = {t["content"], 3};
    Vocabulary v;
    for (const auto& [id, entry] : by_id) {
        while (v.tokens.size() < id) {
            v.tokens.push_back("<gap" + std::to_string(v.tokens.size()) + ">");
            v.types.push_back(1);
        }
        v.tokens.push_back(entry.first);
        v.types.push_back(entry.second);
    }
    return v;
}

// Writes the GGUF file and reads it back, as the loader does.
GgufContent written(const std::filesystem::path& path, gguf_writer::GgufWriter& w) {
    w.write(path);
    tensor::GgufFile file(path);
    GgufContent c;
    c.contents.push_back(shard_from_header(file.header()));
    for (const auto& [k, v] : file.metadata()) c.all_metadata.insert_or_assign(k, v);
    return c;
}

void expect_encodes_like_reference(const tokenizers::Tokenizer& ours, const std::string& reference_json) {
    ref::Request request;
    request.tokenizer_json = reference_json;
    request.texts = ref::corpus();
    const nlohmann::json answer = ref::run_reference(request);
    ASSERT_FALSE(answer.is_null());
    int reported = 0;
    for (std::size_t i = 0; i < request.texts.size() && reported < 5; ++i) {
        const auto expected = answer["plain"][i].get<std::vector<std::uint32_t>>();
        const auto got = ours.encode_ids(request.texts[i], false);
        if (got != expected) {
            ++reported;
            ADD_FAILURE() << "text " << i << ": " << request.texts[i];
        }
        EXPECT_EQ(ours.decode(got), answer["decoded"][i]["keep"].get<std::string>()) << i;
    }
}

void check_bpe_package(const std::string& package, const std::optional<std::string>& pre) {
    const auto path = ref::package_tokenizer(package);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "not installed: " << path;
    nlohmann::json file = nlohmann::json::parse(pv_testing::read_text(path));
    const Vocabulary vocab = vocabulary_of(file);
    std::vector<std::string> merges;
    for (const auto& m : file["model"]["merges"])
        merges.push_back(m.is_string() ? m.get<std::string>() : m[0].get<std::string>() + " " + m[1].get<std::string>());
    gguf_writer::GgufWriter w;
    w.add("tokenizer.ggml.model", "gpt2");
    if (pre) w.add("tokenizer.ggml.pre", *pre);
    w.add("tokenizer.ggml.tokens", strings(vocab.tokens));
    std::vector<V> types;
    for (std::int32_t t : vocab.types) types.emplace_back(t);
    w.add("tokenizer.ggml.token_type", V::array(GgufValueType::I32, types));
    w.add("tokenizer.ggml.merges", strings(merges));
    w.add("tokenizer.ggml.eos_token_id", std::uint32_t(file["added_tokens"][0]["id"].get<std::uint32_t>()));
    pv_testing::TempDir dir;
    GgufTokenizerConversion conv = gguf_tokenizer_from_metadata(written(dir / "t.gguf", w));
    // The file's own normalizer and post-processor have no GGUF form.
    file["normalizer"] = nullptr;
    file["post_processor"] = nullptr;
    expect_encodes_like_reference(conv.tokenizer, file.dump());
}

TEST(GgufTokenizerReference, Qwen3Vocabulary) { check_bpe_package("qwen3", std::nullopt); }
TEST(GgufTokenizerReference, Llama3Vocabulary) { check_bpe_package("llama3", "llama-bpe"); }

TEST(GgufTokenizerReference, UnigramFromLlama2Vocabulary) {
    const auto path = ref::package_tokenizer("llama2");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "not installed: " << path;
    const nlohmann::json file = nlohmann::json::parse(pv_testing::read_text(path));
    const Vocabulary vocab = vocabulary_of(file);
    // Scores that favour longer pieces, as a trained unigram does.
    std::vector<float> scores;
    for (const std::string& t : vocab.tokens) scores.push_back(-10.0f + 0.5f * static_cast<float>(t.size()));
    gguf_writer::GgufWriter w;
    w.add("tokenizer.ggml.model", "llama");
    w.add("tokenizer.ggml.tokens", strings(vocab.tokens));
    std::vector<V> s;
    for (float f : scores) s.emplace_back(f);
    w.add("tokenizer.ggml.scores", V::array(GgufValueType::F32, s));
    w.add("tokenizer.ggml.unknown_token_id", std::uint32_t{0});
    w.add("tokenizer.ggml.bos_token_id", std::uint32_t{1});
    w.add("tokenizer.ggml.eos_token_id", std::uint32_t{2});
    pv_testing::TempDir dir;
    GgufTokenizerConversion conv = gguf_tokenizer_from_metadata(written(dir / "t.gguf", w));
    EXPECT_EQ(conv.unk, "<unk>");

    // The same model as a tokenizer.json for the reference.
    nlohmann::json vocab_json = nlohmann::json::array();
    for (std::size_t i = 0; i < vocab.tokens.size(); ++i) vocab_json.push_back({vocab.tokens[i], scores[i]});
    nlohmann::json added = nlohmann::json::array();
    for (int id = 0; id < 3; ++id)
        added.push_back({{"id", id}, {"content", vocab.tokens[id]}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
    const nlohmann::json reference = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer",
         {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
            {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}}},
        {"pre_tokenizer", nullptr},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders",
           {{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
            {{"type", "ByteFallback"}},
            {{"type", "Fuse"}},
            {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab_json}, {"byte_fallback", true}}},
    };
    expect_encodes_like_reference(conv.tokenizer, reference.dump());
}

}  // namespace
