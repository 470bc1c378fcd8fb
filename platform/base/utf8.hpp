#pragma once
// UTF-8 checks and conversions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_up_to(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return valid_up_to(bytes) == bytes.size(); }

// Replaces every maximal invalid subsequence with U+FFFD, as the usual lossy
// conversion does (one replacement per maximal subpart of an ill-formed sequence).
std::string to_valid_lossy(std::string_view bytes);

// Decodes the code point at `pos`, advancing it; nullopt (pos unchanged) on an
// invalid or truncated sequence.
std::optional<char32_t> decode(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append(std::string& out, char32_t cp);

std::string encode(char32_t cp);

// Number of bytes of the sequence that starts with lead byte `b` (1 to 4), or 0
// when `b` cannot start a sequence.
int sequence_length(unsigned char b);

// Length of the longest prefix of `bytes` that does not end inside a code
// point (an incomplete final sequence is left out).
std::size_t complete_prefix(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace base::utf8
