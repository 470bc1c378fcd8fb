#pragma once
// `ChatTemplate`: the record of a model's tokenizer_config.json (chat
// template, special tokens, added tokens, maximum length, tokenizer flags).

#include "velto-nimbrel-core/pipeline/chat_template/added_tokens.hpp"

#include "platform/json/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::pipeline::chat_template {

// One template text, or named templates (maps as the file gives them).
using ChatTemplateValue = std::variant<std::string, std::vector<std::map<std::string, std::string>>>;

// Every field is optional; the declaration order is the alphabetical order of
// the keys (the order of the array form).
struct ChatTemplate {
    std::optional<bool> add_bos_token;
    std::optional<bool> add_eos_token;
    std::optional<std::map<std::string, AddedTokensDecoder>> added_tokens_decoder;
    std::optional<std::vector<std::string>> additional_special_tokens;
    std::optional<SpecialTokenValue> bos_token;
    std::optional<ChatTemplateValue> chat_template;
    std::optional<bool> clean_up_tokenization_spaces;
    std::optional<std::string> device_map;
    std::optional<SpecialTokenValue> eos_token;
    std::optional<bool> legacy;
    std::optional<double> model_max_length;
    std::optional<SpecialTokenValue> pad_token;
    std::optional<std::map<std::string, std::string>> sp_model_kwargs;
    std::optional<bool> spaces_between_special_tokens;
    std::optional<std::string> tokenizer_class;
    std::optional<std::string> truncation_size;
    std::optional<SpecialTokenValue> unk_token;
    std::optional<bool> use_default_system_prompt;
};
const json::Record<ChatTemplate>& json_description(const ChatTemplate*);

}  // namespace velto_nimbrel_core::pipeline::chat_template
