#pragma once
// Operations on encodings shared by the tokenizer and the post-processors.

#include "platform/tokenizers/tokenizer.hpp"

#include <vector>

namespace tokenizers::detail {

// Appends `other` to `self`; overflowing windows combine as every pairing of
// the two sides.
void merge_into(Encoding& self, const Encoding& other);
Encoding merge_all(std::vector<Encoding> encodings);

// An encoding of inserted tokens (post-processor special tokens).
Encoding special_encoding(const std::vector<TokenId>& ids, const std::vector<std::string>& tokens,
                          std::uint32_t type_id);

void set_sequence_id(Encoding& e, std::uint32_t sequence_id);
void set_type_ids(Encoding& e, std::uint32_t type_id);

// Keeps at most `max_length` tokens; the rest goes into windows of the same
// length that overlap by `stride` tokens.
void truncate_encoding(Encoding& e, std::size_t max_length, std::size_t stride, TruncationDirection direction);
void truncate_encodings(Encoding& first, Encoding* second, const TruncationParams& params);
void pad_encoding(Encoding& e, std::size_t length, const PaddingParams& params);

}  // namespace tokenizers::detail
