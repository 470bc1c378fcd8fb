// Our encodings and decodings of real tokenizer files, compared token for
// token with the reference binding's.

#include "platform/tokenizers/tests/reference.hpp"
#include "platform/tokenizers/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tokenizers {
namespace {

using testing::Request;

// Texts that put every added token of the file in context, a few dozen at a time.
std::vector<std::string> added_token_texts(const Tokenizer& t) {
    std::vector<std::string> out;
    std::string text;
    int n = 0;
    for (const auto& [id, token] : t.added_tokens()) {
        text += "x" + token.content + " " + token.content + "y " + token.content + "\n";
        if (++n % 40 == 0) {
            out.push_back(text);
            text.clear();
        }
    }
    if (!text.empty()) out.push_back(text);
    return out;
}

std::vector<std::vector<TokenId>> decode_cases(const Tokenizer& t) {
    std::vector<std::vector<TokenId>> out;
    std::size_t size = t.vocab_size(true);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<TokenId> any(0, static_cast<TokenId>(size + 10));
    // Single ids across the vocabulary, including partial UTF-8 byte tokens.
    for (int i = 0; i < 300; ++i) out.push_back({any(rng)});
    // Random runs, which cut characters apart and mix special tokens in.
    for (int i = 0; i < 100; ++i) {
        std::vector<TokenId> ids;
        for (int k = 0; k < 12; ++k) ids.push_back(any(rng));
        out.push_back(ids);
    }
    std::vector<TokenId> added;
    for (const auto& [id, token] : t.added_tokens()) added.push_back(id);
    if (!added.empty()) {
        out.push_back(std::vector<TokenId>(added.begin(), added.begin() + std::min<std::size_t>(added.size(), 64)));
    }
    out.push_back({});
    return out;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesReference) {
    auto path = testing::package_tokenizer(GetParam());
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run scripts/install-deps";
    Tokenizer ours = Tokenizer::from_file(path);

    Request request;
    request.tokenizer_file = path;
    request.texts = testing::corpus();
    std::string all;
    for (const auto& t : request.texts) all += t + "\n";
    for (const auto& t : added_token_texts(ours)) request.texts.push_back(t);
    // Long texts: the corpus three times over, and a long prose run.
    request.texts.push_back(all + all + all);
    std::string prose;
    while (prose.size() < 100000) prose += request.texts[1] + " " + request.texts[3] + " ";
    request.texts.push_back(prose);
    request.pairs = {{"Hello world", "How are you?"}, {"", "second only"}, {request.texts[8], request.texts[26]}};
    request.decode = decode_cases(ours);
    request.with_vocab = true;

    auto reference = testing::run_reference(request);
    testing::expect_same_as_reference(ours, request, reference);
}

INSTANTIATE_TEST_SUITE_P(Packages, Conformance,
                         ::testing::Values("qwen3", "llama3", "llama3_1", "llama2", "gemma3", "gptoss", "deepseek_v3",
                                           "claude", "gemini", "gpt35turbo", "gpt4o"));

}  // namespace
}  // namespace tokenizers
