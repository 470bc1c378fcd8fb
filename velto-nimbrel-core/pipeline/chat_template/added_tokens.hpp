#pragma once
// Added tokens of tokenizer_config.json: the entries of "added_tokens_decoder"
// and the values of the four special-token keys.

#include "platform/json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velto_nimbrel_core::pipeline::chat_template {

struct AddedTokensDecoder {
    std::optional<std::string> type;  // key "__type"
    std::string content;
    bool lstrip = false;
    bool normalized = false;
    bool rstrip = false;
    bool single_word = false;
    std::optional<bool> special;
};
const json::Record<AddedTokensDecoder>& json_description(const AddedTokensDecoder*);

// "bos_token", "eos_token", "pad_token", "unk_token": the token's text, or an
// added-token entry whose `content` is the text. Records hold it optional.
using SpecialTokenValue = std::variant<std::string, AddedTokensDecoder>;
// The untagged choice "Either": a string first, then an entry.
json::Kind<SpecialTokenValue> special_token_kind();

// The text a special-token value stands for.
std::string_view token_text(const SpecialTokenValue& value);

}  // namespace velto_nimbrel_core::pipeline::chat_template
