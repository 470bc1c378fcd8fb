#pragma once
// The GPT-2 byte-to-character table of byte-level vocabularies: every byte
// one printable character.

#include <string>

namespace tokenizers {

// The UTF-8 text of byte `b`'s character.
const std::string& byte_level_char(unsigned char b);
// The byte of a table character, or -1.
int byte_level_byte(char32_t c);

}  // namespace tokenizers
