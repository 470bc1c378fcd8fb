#pragma once
// Turning a body's bytes into UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Decodes `bytes` to UTF-8: a byte-order mark at the start selects UTF-8,
// UTF-16LE or UTF-16BE and is dropped; otherwise the charset parameter of
// `content_type` is used, UTF-8 when there is none or it names no encoding
// known here. Every sequence that cannot be decoded becomes U+FFFD.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Decodes `bytes` in the encoding named by `label` ("utf-8", "iso-8859-1",
// "utf-16be", "koi8-r", ...) without looking for a byte-order mark.
std::string decode_with_label(std::string_view bytes, std::string_view label);

}  // namespace http
