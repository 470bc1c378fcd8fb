#pragma once
// The token environment of a model from its tokenizer.

#include "platform/constraint/token_environment.hpp"

namespace tokenizers {
class Tokenizer;
}

namespace constraint {

// The vocabulary as bytes: byte-level tokens ("Ġ" style) and SentencePiece
// tokens ("▁" for the space, "<0xAB>" for a byte) decoded, added tokens as
// their text; the added tokens marked special are listed as special tokens.
VocabularyDescription vocabulary_from_tokenizer(const tokenizers::Tokenizer& tokenizer,
                                                std::vector<TokenId> eos_tokens = {});

std::shared_ptr<const TokenEnvironment> token_environment_from_tokenizer(const tokenizers::Tokenizer& tokenizer,
                                                                         std::vector<TokenId> eos_tokens = {});

}  // namespace constraint
