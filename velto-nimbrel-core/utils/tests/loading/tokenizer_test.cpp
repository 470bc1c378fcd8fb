#include "velto-nimbrel-core/utils/tokenizer.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <fmt/format.h>
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velto_nimbrel_core::utils {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

// tekken.json text: tokens by rank, special tokens as (rank, text) JSON.
std::string tekken(const std::vector<std::string>& tokens, std::uint64_t vocab_size, std::uint64_t specials,
                   const std::string& special_json, const std::string& pattern = "[a-z]+| ") {
    std::string vocab;
    for (std::size_t r = 0; r < tokens.size(); ++r)
        vocab += fmt::format("{}{{\"rank\":{},\"token_bytes\":\"{}\"}}", r ? "," : "", r, b64(tokens[r]));
    std::string out = fmt::format(
        "{{\"config\":{{\"pattern\":\"{}\",\"default_vocab_size\":{},\"default_num_special_tokens\":{}}},"
        "\"vocab\":[{}]",
        pattern, vocab_size, specials, vocab);
    if (!special_json.empty()) out += ",\"special_tokens\":" + special_json;
    return out + "}";
}

TEST(TekkenMerges, OrderOfCandidates) {
    const std::vector<std::pair<std::string, std::uint32_t>> ranks = {{"a", 0},  {"b", 1},  {"c", 2},
                                                                      {"ab", 3}, {"bc", 4}, {"abc", 5}};
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "b"}, {"b", "c"}, {"a", "bc"}, {"ab", "c"}};
    EXPECT_EQ(tekken_merges(ranks), expected);
}

TEST(TekkenTokenizer, IdsSpecialsAndErrors) {
    pv_testing::TempDir dir;
    const std::vector<std::string> tokens = {"a", "b", "c", "ab", "bc", "abc", " ", "zz"};
    // inner size 8 - 2 = 6... use vocab 10 with 3 specials: inner 7 keeps ranks 0..6, drops "zz" (rank 7).
    pv_testing::write_text(dir / "tekken.json",
                           tekken(tokens, 10, 3, R"([{"rank":0,"token_str":"<unk>"},{"rank":1,"token_str":"<s>"},
                                                    {"rank":1,"token_str":"<bos>"},{"rank":9,"token_str":"<late>"}])"));
    const auto t = load_tokenizer_json(dir / "tekken.json", std::vector<std::string>{"<extra>"});
    struct Case {
        std::string token;
        std::optional<std::uint32_t> id;
    };
    const Case cases[] = {
        {"<unk>", 0}, {"<bos>", 1}, {"<s>", std::nullopt}, {"<SPECIAL_2>", 2}, {"<late>", std::nullopt},
        {"a", 3},     {"abc", 8},   {"\xC4\xA0", 9},      {"zz", std::nullopt}, {"<extra>", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(t.token_to_id(c.token), c.id) << c.token;
    EXPECT_EQ(t.encode_ids("abc ab", false), (std::vector<std::uint32_t>{8, 9, 6}));
    const std::vector<std::uint32_t> ids = {8, 9, 6};
    EXPECT_EQ(t.decode(ids), "abc ab");

    // No list: every name made up; a name equal to an ordinary token takes the special id.
    pv_testing::write_text(dir / "none" / "tekken.json", "");
    fs::create_directories(dir / "none");
    pv_testing::write_text(dir / "none" / "tekken.json", tekken({"a", "<SPECIAL_1>"}, 5, 2, ""));
    const auto u = load_tekken_tokenizer(dir / "none" / "tekken.json");
    EXPECT_EQ(u.token_to_id("<SPECIAL_0>"), 0u);
    EXPECT_EQ(u.token_to_id("<SPECIAL_1>"), 1u);
    EXPECT_EQ(u.token_to_id("a"), 2u);

    struct Bad {
        std::string text;
        std::string message;
    };
    const Bad bad[] = {
        {R"({"config":{"pattern":"x","default_vocab_size":4,"default_num_special_tokens":0},"vocab":[{"rank":0,"token_bytes":"YQ"}]})",
         "base64"},
        {tekken({"a"}, 4, 0, "", "(["), "Failed to create split pre-tokenizer: "},
        {tekken({"a"}, 2, 3, ""), "special tokens"},
        {R"({"config":{"pattern":"x","default_vocab_size":4,"default_num_special_tokens":0}})", "vocab"},
    };
    for (const auto& b : bad) {
        pv_testing::write_text(dir / "bad" / "tekken.json", "");
        fs::create_directories(dir / "bad");
        pv_testing::write_text(dir / "bad" / "tekken.json", b.text);
        try {
            load_tokenizer_json(dir / "bad" / "tekken.json", std::nullopt);
            ADD_FAILURE() << b.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

const char* kTokenizerJson = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 5, "content": "<new>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 9, "content": "a", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "[UNK]": 2}, "unk_token": "[UNK]"}
})";

TEST(TokenizerJson, RepairAndFileKinds) {
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "tokenizer.json", kTokenizerJson);
    const std::string repaired = repair_tokenizer_json(kTokenizerJson);
    EXPECT_NE(repaired.find("\"<new>\": 5"), std::string::npos) << repaired;
    const auto t = load_tokenizer_json(dir / "tokenizer.json", std::vector<std::string>{});
    EXPECT_EQ(t.token_to_id("<new>"), 5u);
    EXPECT_EQ(t.token_to_id("a"), 0u);  // the vocabulary's id wins
    EXPECT_EQ(t.token_to_id("<x>"), std::nullopt);
    const auto with_extra = load_tokenizer_json(dir / "tokenizer.json", std::vector<std::string>{"<x>"});
    EXPECT_EQ(with_extra.token_to_id("<x>"), 6u);

    // Only the exact name takes the tekken route; others are read as tokenizer.json.
    const std::string tekken_text = tekken({"a"}, 3, 1, "");
    for (const char* name : {"Tekken.json", "tekken.JSON", "my-tekken.json"}) {
        pv_testing::write_text(dir / name, tekken_text);
        EXPECT_THROW(load_tokenizer_json(dir / name, std::nullopt), std::exception) << name;
    }
    for (const char* text : {"{", R"({"model":{"vocab":{}}})", R"({"added_tokens":[],"model":{"vocab":["a"]}})",
                             R"({"added_tokens":[{"id":-1,"content":"x"}],"model":{"vocab":{}}})"})
        EXPECT_THROW(repair_tokenizer_json(text), base::Error) << text;
}

// The repaired text is nlohmann's ordered document written back: keys in
// file order, a repeated key at its first place with its last value, the
// absent added tokens appended once each in list order.
TEST(TokenizerJson, RepairKeepsTheDocumentOrder) {
    const char* docs[] = {
        R"({"model": {"vocab": {"b": 1, "a": 0}, "type": "WordLevel"}, "added_tokens": [
             {"id": 7, "content": "<z>"}, {"id": 0, "content": "a"}, {"id": 3, "content": "<y>"}, {"id": 7, "content": "<z>"}]})",
        R"({"added_tokens": [{"id": 2, "content": "c", "special": true}], "x": 1, "model": {"vocab": {"a": 0, "b": 1, "a": 4}}, "x": [2]})",
        R"({"z": {"k": [1.5, -2, null, true, "\u00e9\n", {"b": {}, "a": []}]}, "added_tokens": [], "model": {"vocab": {}}})",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        nlohmann::ordered_json want = nlohmann::ordered_json::parse(doc);
        const nlohmann::ordered_json vocab = want["model"]["vocab"];
        for (const auto& t : want["added_tokens"]) {
            const std::string content = t["content"];
            if (!vocab.contains(content)) want["model"]["vocab"][content] = t["id"];
        }
        EXPECT_EQ(repair_tokenizer_json(doc), want.dump(2));
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
