#pragma once
// The chat template a GGUF file stores under "tokenizer.chat_template".

#include "velto-nimbrel-core/gguf/content.hpp"

#include <optional>
#include <string>

namespace velto_nimbrel_core::gguf {

// None when the file stores no template; throws base::Error when the value
// is not a string.
std::optional<std::string> discover_gguf_chat_template(const GgufContent& content);

}  // namespace velto_nimbrel_core::gguf
