#pragma once
// A model's tokenizer file as a tokenizer: tokenizer.json with its added
// tokens written into the model vocabulary, or tekken.json built into a
// byte-level BPE tokenizer.

#include "platform/tokenizers/tokenizer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::utils {

// `extra_special_tokens` are added last, as special tokens.
tokenizers::Tokenizer load_tokenizer_json(const std::filesystem::path& path,
                                          const std::optional<std::vector<std::string>>& extra_special_tokens);

tokenizers::Tokenizer load_tekken_tokenizer(const std::filesystem::path& path);

// tokenizer.json text with every added token the model vocabulary lacks
// written into it under its id.
std::string repair_tokenizer_json(const std::string& text);

// The byte-pair merges of a rank table (bytes, rank), highest priority first.
std::vector<std::pair<std::string, std::string>> tekken_merges(
    const std::vector<std::pair<std::string, std::uint32_t>>& ranks);

}  // namespace velto_nimbrel_core::utils
