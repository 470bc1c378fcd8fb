#include "platform/constraint/from_tokenizer.hpp"

#include "platform/tokenizers/tokenizer.hpp"

#include <algorithm>

namespace constraint {

namespace {

enum class Form { ByteLevel, SentencePiece, Plain };

// Which way the model's vocabulary writes bytes, judged by its tokens: only
// SentencePiece vocabularies hold "▁" or "<0x..>" pieces, only byte-level ones
// write the space as "Ġ".
Form vocabulary_form(const std::unordered_map<std::string, TokenId>& vocab) {
    std::size_t sentencepiece = 0, byte_level = 0;
    for (const auto& [token, id] : vocab) {
        if (token.find("\xE2\x96\x81") != std::string::npos ||
            (token.size() == 6 && token.compare(0, 3, "<0x") == 0 && token[5] == '>')) {
            ++sentencepiece;
        }
        if (token.find("\xC4\xA0") != std::string::npos) ++byte_level;
    }
    if (sentencepiece > byte_level) return Form::SentencePiece;
    if (byte_level > 0) return Form::ByteLevel;
    return Form::Plain;
}

}  // namespace

VocabularyDescription vocabulary_from_tokenizer(const tokenizers::Tokenizer& tokenizer, std::vector<TokenId> eos_tokens) {
    const auto model_vocab = tokenizer.vocab(false);
    const auto added = tokenizer.added_tokens();
    std::size_t size = 0;
    for (const auto& [token, id] : model_vocab) size = std::max<std::size_t>(size, id + 1);
    for (const auto& [id, token] : added) size = std::max<std::size_t>(size, id + 1);

    VocabularyDescription v;
    v.tokens.resize(size);
    const Form form = vocabulary_form(model_vocab);
    for (const auto& [token, id] : model_vocab) {
        switch (form) {
            case Form::ByteLevel:
                v.tokens[id] = TokenEnvironment::byte_level_token_bytes(token).value_or(token);
                break;
            case Form::SentencePiece:
                v.tokens[id] = TokenEnvironment::sentencepiece_token_bytes(token);
                break;
            case Form::Plain:
                v.tokens[id] = token;
                break;
        }
    }
    for (const auto& [id, token] : added) {
        v.tokens[id] = token.content;
        if (token.special) v.special_tokens.push_back({id, token.content});
    }
    v.eos_tokens = std::move(eos_tokens);
    return v;
}

std::shared_ptr<const TokenEnvironment> token_environment_from_tokenizer(const tokenizers::Tokenizer& tokenizer,
                                                                         std::vector<TokenId> eos_tokens) {
    return TokenEnvironment::create(vocabulary_from_tokenizer(tokenizer, std::move(eos_tokens)));
}

}  // namespace constraint
