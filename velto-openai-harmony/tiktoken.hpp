#pragma once
// A tiktoken-style byte-level byte-pair encoder: text is cut into pieces by a
// pre-tokeniser pattern, each piece merged into ranks in rank order; special
// tokens are recognised as whole texts.
//
//     CoreBPE bpe = CoreBPE::create(std::move(ranks), std::move(specials), kO200kPattern);
//     auto [ids, last] = bpe.encode_with_special("hi<|end|>", bpe.special_token_set());

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velto_openai_harmony::tiktoken {

using Rank = std::uint32_t;

extern const std::string_view kO200kPattern;
extern const std::string_view kCl100kPattern;

class CoreBPE {
public:
    // Throws base::Error for a pattern that does not compile or ranks that repeat.
    static CoreBPE create(std::unordered_map<std::string, Rank> encoder,
                          std::unordered_map<std::string, Rank> special_encoder, std::string_view pattern);

    // `text` must be UTF-8 (base::Error otherwise).
    std::vector<Rank> encode_without_special(std::string_view text) const;
    // The ranks and how many the last ordinary piece gave (0 after a special token).
    std::pair<std::vector<Rank>, std::size_t> encode_with_special(std::string_view text,
                                                                  const std::set<std::string_view>& allowed) const;
    std::set<std::string_view> special_token_set() const;
    // Throws UnknownTokenError.
    std::string decode_to_bytes(const std::vector<Rank>& ranks) const;
    // Throws DecodeError ("Invalid token error: ...", "Invalid utf-8 sequence: ...").
    std::string decode_to_string(const std::vector<Rank>& ranks) const;
    // The rank of bytes that are one token (ordinary or special).
    std::optional<Rank> encode_single_token(std::string_view bytes) const;
    std::size_t vocabulary_size() const;

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

// The ranks of one piece (the byte-pair merge).
std::vector<Rank> encode_piece(std::string_view piece, const std::unordered_map<std::string, Rank>& encoder);

}  // namespace velto_openai_harmony::tiktoken
