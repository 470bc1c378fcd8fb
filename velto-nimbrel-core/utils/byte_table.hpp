#pragma once
// Raw token bytes as byte-level vocabulary text.

#include <string>
#include <string_view>

namespace velto_nimbrel_core::utils {

// One table character per byte, in order (the tokenizer library's table).
std::string tiktoken_byte_table(std::string_view bytes);

}  // namespace velto_nimbrel_core::utils
