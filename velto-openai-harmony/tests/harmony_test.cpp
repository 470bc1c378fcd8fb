// The harmony stack: the byte-pair encoder (small merge tables, and the o200k
// vocabulary against the reference tokenizer binding), vocabulary files and
// their digests (local and from a loopback server), formatting tokens, and
// the completion parser's header and stream rules.

#include "velto-openai-harmony/encoding.hpp"
#include "velto-openai-harmony/tests/vocabulary_fixture.hpp"
#include "velto-openai-harmony/tiktoken_ext/public_encodings.hpp"

#include "platform/http/server.hpp"
#include "platform/tokenizers/tests/reference.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace {

using namespace velto_openai_harmony;
using tiktoken::CoreBPE;
using tiktoken::Rank;
namespace ext = velto_openai_harmony::tiktoken_ext;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

CoreBPE small_bpe(std::vector<std::pair<std::string, Rank>> merges) {
    std::unordered_map<std::string, Rank> enc;
    for (int b = 0; b < 256; ++b) enc[std::string(1, static_cast<char>(b))] = static_cast<Rank>(b);
    for (auto& [t, r] : merges) enc[t] = r;
    return CoreBPE::create(std::move(enc), {{"<|end|>", 1000}, {"<|x|>", 1001}}, tiktoken::kO200kPattern);
}

TEST(CoreBpe, MergesAndSpecials) {
    const CoreBPE bpe = small_bpe({{"aa", 300}, {"ab", 301}, {"abab", 302}});
    struct Case {
        std::string text;
        std::vector<Rank> ranks;
    } cases[] = {
        {"a", {'a'}},
        {"aaa", {300, 'a'}},  // equal ranks: the leftmost pair first
        {"abab", {302}},      // a whole piece that is a token
        {"ababab", {302, 301}},
        {"aa aa", {300, ' ', 300}},  // " aa" is one piece
    };
    for (const Case& c : cases) EXPECT_EQ(bpe.encode_without_special(c.text), c.ranks) << c.text;

    auto [ids, last] = bpe.encode_with_special("ab<|end|>", bpe.special_token_set());
    EXPECT_EQ(ids, (std::vector<Rank>{301, 1000}));
    EXPECT_EQ(last, 0u);
    std::tie(ids, last) = bpe.encode_with_special("<|x|>aa<|end|>aaa", {"<|end|>"});
    EXPECT_EQ(ids, (std::vector<Rank>{'<', '|', 'x', '|', '>', 300, 1000, 300, 'a'}));
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(bpe.encode_with_special("a<|end|>", {}).first, bpe.encode_without_special("a<|end|>"));
    EXPECT_EQ(bpe.decode_to_bytes({300, 1000}), "aa<|end|>");
    EXPECT_EQ(error_of([&] { bpe.encode_without_special("a\xFF"); }), "the text to encode is not valid UTF-8");
    EXPECT_EQ(error_of([&] { bpe.decode_to_string({999999999}); }),
              "Could not decode tokens: Invalid token error: Invalid token for decoding: 999999999");
    EXPECT_EQ(bpe.decode_to_bytes({0xE2}), "\xE2");
    try {
        bpe.decode_to_string({0xE2});
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_TRUE(e.message().starts_with("Invalid utf-8 sequence: ")) << e.message();
        EXPECT_EQ(e.debug(), "DecodeError { message: \"" + e.message() + "\" }");
    }
    EXPECT_EQ(error_of([] { CoreBPE::create({{"a", 1}, {"b", 1}}, {}, "a"); }),
              "Encoder and decoder must be of equal length; maybe you had duplicate token indices in your encoder?");
    EXPECT_NE(error_of([] { CoreBPE::create({}, {}, "(unclosed"); }), "");
}

const CoreBPE* o200k() {
    static std::optional<CoreBPE> bpe = []() -> std::optional<CoreBPE> {
        const auto dir = harmony_testing::o200k_vocabulary_dir();
        if (!dir) return std::nullopt;
        setenv("TIKTOKEN_ENCODINGS_BASE", dir->c_str(), 1);
        CoreBPE b = ext::load_harmony_encoding(ext::VocabEncoding::O200kHarmony);
        unsetenv("TIKTOKEN_ENCODINGS_BASE");
        return b;
    }();
    return bpe ? &*bpe : nullptr;
}

TEST(CoreBpe, O200kLikeTheReferenceBinding) {
    const CoreBPE* bpe = o200k();
    if (bpe == nullptr) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    // The file written from tokenizer.json is the published vocabulary.
    EXPECT_EQ(ext::sha256_hex(pv_testing::read_text(*harmony_testing::o200k_vocabulary_dir() / "o200k_base.tiktoken")),
              ext::kO200kDigest);
    tokenizers::testing::Request request;
    request.tokenizer_file = harmony_testing::gptoss_tokenizer_json();
    request.texts = tokenizers::testing::corpus();
    const auto answer = tokenizers::testing::run_reference(request);
    ASSERT_FALSE(answer.is_null());
    int reported = 0;
    for (std::size_t i = 0; i < request.texts.size() && reported < 5; ++i) {
        const auto expected = answer["plain"][i].get<std::vector<Rank>>();
        const auto [ids, last] = bpe->encode_with_special(request.texts[i], bpe->special_token_set());
        if (ids != expected) {
            ++reported;
            ADD_FAILURE() << "text " << i << ": " << request.texts[i];
        }
        EXPECT_EQ(bpe->decode_to_bytes(ids), request.texts[i]);
    }
    const auto [end, last] = bpe->encode_with_special("hi<|end|>", bpe->special_token_set());
    EXPECT_EQ(end.back(), 200007u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(bpe->decode_to_string({200006}), "<|start|>");
}

TEST(VocabularyFiles, LineErrorsAndDigests) {
    pv_testing::TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        std::string error;  // empty: reads
    } cases[] = {
        {"plain", "YQ== 0\nYg== 1", ""},
        {"crlf", "YQ== 0\r\nYg== +1\r\n", ""},
        {"empty line", "YQ== 0\n\n", "expected token and rank, could not split on ' ' at line 2"},
        {"rank too large", "YQ== 4294967296\n", "failed to parse rank at line 1: number too large to fit in target type"},
        {"second space", "YQ== 1 2\n", "failed to parse rank at line 1: invalid digit found in string"},
        {"bad base64", "Y!== 0\n", "failed to decode base64 token at line 1: "},
        {"padding not canonical", "YR== 0\n", "failed to decode base64 token at line 1: "},
        {"not UTF-8", "YQ== 0\n\xFF\n", "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pv_testing::write_text(dir / "v.tiktoken", c.content);
        const std::string got = error_of([&] { ext::read_vocab_file(dir / "v.tiktoken", std::nullopt); });
        if (c.error.empty()) EXPECT_EQ(got, "");
        else EXPECT_TRUE(got.starts_with(c.error)) << got;
    }
    pv_testing::write_text(dir / "v.tiktoken", "YQ== 0\nYg== 1\n");
    const std::string digest = ext::sha256_hex("YQ== 0\nYg== 1\n");
    EXPECT_EQ(ext::read_vocab_file(dir / "v.tiktoken", digest).at("b"), 1u);
    EXPECT_EQ(error_of([&] {
                  ext::build_core_bpe(dir / "v.tiktoken", std::string(64, '0'), {}, tiktoken::kO200kPattern);
              }),
              "invalid tiktoken vocab file: hash mismatch: computed=" + digest + ", expected=" + std::string(64, '0'));
    EXPECT_EQ(ext::cache_key("https://example.invalid/encodings/o200k_base.tiktoken").size(), 40u);
    EXPECT_EQ(ext::cache_key("a"), ext::cache_key("a"));
}

TEST(VocabularyFiles, DownloadThroughTheCache) {
    const std::string body = "YQ== 0\nYg== 1\n";
    const std::string digest = ext::sha256_hex(body);
    std::atomic<int> requests{0};
    http::Server server;
    server.route("GET", "/encodings/good", [&](const http::ServerRequest&, http::ServerResponse& res) {
        ++requests;
        res.set_body(body, "application/octet-stream");
    });
    server.route("GET", "/encodings/missing", [&](const http::ServerRequest&, http::ServerResponse& res) {
        res.status = 404;
    });
    server.bind(0);
    server.start();
    pv_testing::TempDir cache;
    setenv("TIKTOKEN_RS_CACHE_DIR", cache.path().c_str(), 1);

    const std::string url = server.url("/encodings/good");
    const auto path = ext::fetch_vocab_file(url, digest);
    EXPECT_EQ(path, cache.path() / ext::cache_key(url));
    EXPECT_EQ(pv_testing::read_text(path), body);
    EXPECT_EQ(ext::fetch_vocab_file(url, digest), path);
    EXPECT_EQ(requests.load(), 1);  // the verified cache file is used
    pv_testing::write_text(path, "YQ== 9\n");
    ext::fetch_vocab_file(url, digest);
    EXPECT_EQ(requests.load(), 2);  // a changed cache file is fetched again
    EXPECT_EQ(pv_testing::read_text(path), body);

    EXPECT_EQ(error_of([&] { ext::fetch_vocab_file(server.url("/encodings/missing"), digest); }),
              "error downloading or loading vocab file: failed to download or load vocab file");
    const std::string other = server.url("/encodings/good") + "?v=2";
    EXPECT_EQ(error_of([&] { ext::fetch_vocab_file(other, std::string(64, 'a')); }),
              "error downloading or loading vocab file: hash mismatch for remote file " + other);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache.path())) ++files;
    EXPECT_EQ(files, 1u);  // neither a bad download nor a temporary file stays
    unsetenv("TIKTOKEN_RS_CACHE_DIR");
    server.stop();
}

std::optional<HarmonyEncoding> encoding() {
    const CoreBPE* bpe = o200k();
    if (bpe == nullptr) return std::nullopt;
    return harmony_encoding_over(std::make_shared<const CoreBPE>(*bpe));
}

std::vector<Rank> tokens_of(const HarmonyEncoding& e, std::string_view text) {
    return e.tokenizer()->encode_with_special(text, e.tokenizer()->special_token_set()).first;
}

TEST(HarmonyEncoding, FormattingTokens) {
    const auto enc = encoding();
    if (!enc) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    using F = FormattingToken;
    EXPECT_EQ(enc->render_formatting_token(F::Start), 200006u);
    EXPECT_EQ(enc->render_formatting_token(F::Message), 200008u);
    EXPECT_EQ(enc->render_formatting_token(F::Channel), 200005u);
    EXPECT_EQ(enc->render_formatting_token(F::ConstrainedFormat), 200003u);
    EXPECT_EQ(enc->stop_tokens(), (std::set<Rank>{200002, 200012, 200007}));
    try {
        enc->render_formatting_token(F::MetaSep);
        ADD_FAILURE();
    } catch (const FormattingTokenError& e) {
        EXPECT_FALSE(e.encoding());
        EXPECT_STREQ(e.what(), "tried to render unmapped formatting token <|channel|>");
        EXPECT_EQ(e.debug(), "UnmappedToken(MetaSep)");
    }
    try {
        enc->render_formatting_token(F::Refusal);
        ADD_FAILURE();
    } catch (const FormattingTokenError& e) {
        ASSERT_TRUE(e.encoding());
        EXPECT_GT(e.encoding()->size(), 1u);
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Expected encoding of formatting token <|refusal|> to be a single token, but got ["));
    }
    std::vector<Rank> ids;
    enc->render_text_into("<|start|>", ids);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 200006u), 0);
    const HarmonyEncoding copy = *enc;
    EXPECT_EQ(copy.tokenizer(), enc->tokenizer());
}

TEST(HarmonyStreamParser, Headers) {
    const auto enc = encoding();
    if (!enc) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    struct Case {
        std::string text;
        std::optional<Role> known;
        std::string expected;  // "role/name/recipient/channel/type", or the error
    } cases[] = {
        {"assistant<|channel|>commentary to=functions.get_weather <|constrain|>json", std::nullopt,
         "assistant//functions.get_weather/commentary/<|constrain|>json"},
        {"functions.get_weather to=assistant<|channel|>commentary", std::nullopt,
         "tool/functions.get_weather/assistant/commentary/"},
        {"to=functions.lookup<|channel|>commentary json", Role::Assistant, "assistant//functions.lookup/commentary/json"},
        {"to=functions.lookup", std::nullopt, "tool/to=functions.lookup///"},
        {"", std::nullopt, "message header did not contain a role"},
        {"commentary", std::nullopt, "Unknown role: commentary"},
        {"assistant<|channel|>", std::nullopt, "channel marker present but no channel value found in header"},
        {"assistant a b c", std::nullopt, "leftover a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string got;
        try {
            auto [h, leftover] = parse_harmony_header(*enc, c.text, c.known);
            got = leftover ? "leftover " + *leftover
                           : std::string(role_name(h.author.role)) + "/" + h.author.name.value_or("") + "/" +
                                 h.recipient.value_or("") + "/" + h.channel.value_or("") + "/" + h.content_type.value_or("");
        } catch (const base::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(HarmonyStreamParser, Streams) {
    const auto enc = encoding();
    if (!enc) GTEST_SKIP() << "the GPT-OSS tokenizer package is not installed";
    HarmonyStreamParser p(*enc, Role::Assistant);
    for (Rank t : tokens_of(*enc, "<|channel|>analysis<|message|>Hello world<|end|>")) p.parse_harmony_tokens(t);
    ASSERT_EQ(p.messages().size(), 1u);
    EXPECT_EQ(p.messages()[0].channel, "analysis");
    EXPECT_EQ(p.messages()[0].author.role, Role::Assistant);
    EXPECT_EQ(p.messages()[0].content, std::vector<std::string>{"Hello world"});
    EXPECT_EQ(error_of([&] { p.parse_harmony_tokens(200007); }), "Unexpected token 200007 while expecting start token 200006");
    p.parse_harmony_tokens(200006);
    EXPECT_EQ(error_of([&] { p.parse_harmony_tokens(std::nullopt); }),
              "Unexpected EOS while waiting for message header to complete");
    for (Rank t : tokens_of(*enc, "assistant a b c<|message|>")) {
        if (t == 200008) EXPECT_NE(error_of([&] { p.parse_harmony_tokens(t); }).find("Some(\"a\")"), std::string::npos);
        else p.parse_harmony_tokens(t);
    }
    // A character split over two tokens, and a lone FF byte.
    for (Rank t : tokens_of(*enc, "<|start|>assistant<|channel|>final<|message|>")) p.parse_harmony_tokens(t);
    const Rank c3 = *enc->tokenizer()->encode_single_token("\xC3");
    const Rank a9 = *enc->tokenizer()->encode_single_token("\xA9");
    const Rank ff = *enc->tokenizer()->encode_single_token("\xFF");
    p.parse_harmony_tokens(c3);
    EXPECT_EQ(p.current_content(), "");
    p.parse_harmony_tokens(a9);
    EXPECT_EQ(p.current_content(), "\xC3\xA9");
    p.parse_harmony_tokens(ff);
    EXPECT_EQ(p.current_content(), "\xC3\xA9\xEF\xBF\xBD");
    p.parse_harmony_tokens(std::nullopt);
    EXPECT_EQ(p.messages().back().content[0], "\xC3\xA9\xEF\xBF\xBD");
    EXPECT_NO_THROW(p.parse_harmony_tokens(std::nullopt));
}

}  // namespace
