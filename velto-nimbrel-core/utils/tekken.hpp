#pragma once
// tekken.json, the tokenizer file of Mistral-format models: the settings, the
// byte-pair vocabulary (base64 token bytes by rank) and the special tokens.

#include "platform/json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::utils {

struct TekkenConfig {
    std::string pattern;
    std::uint64_t default_vocab_size = 0;
    std::uint64_t default_num_special_tokens = 0;
};
const json::Record<TekkenConfig>& json_description(const TekkenConfig*);

// Its id is rank + default_num_special_tokens; the bytes stay base64 text here.
struct TekkenVocabEntry {
    std::uint64_t rank = 0;
    std::string token_bytes;
};
const json::Record<TekkenVocabEntry>& json_description(const TekkenVocabEntry*);

struct TekkenSpecialToken {
    std::uint64_t rank = 0;
    std::string token_str;
};
const json::Record<TekkenSpecialToken>& json_description(const TekkenSpecialToken*);

struct TekkenTokenizer {
    TekkenConfig config;
    std::vector<TekkenVocabEntry> vocab;
    std::vector<TekkenSpecialToken> special_tokens;
};
const json::Record<TekkenTokenizer>& json_description(const TekkenTokenizer*);

// The whole text of tekken.json.
TekkenTokenizer read_tekken(std::string_view text);

}  // namespace velto_nimbrel_core::utils
