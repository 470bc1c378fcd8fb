#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"

namespace velto_nimbrel_core::pipeline::chat_template {

const json::Record<ChatTemplate>& json_description(const ChatTemplate*) {
    using C = ChatTemplate;
    static const auto token = json::optional(special_token_kind());
    static const auto templ = json::optional(json::untagged<ChatTemplateValue>("Either"));
    static const json::Record<C> r("ChatTemplate", {
        json::field("add_bos_token", &C::add_bos_token),
        json::field("add_eos_token", &C::add_eos_token),
        json::field("added_tokens_decoder", &C::added_tokens_decoder),
        json::field("additional_special_tokens", &C::additional_special_tokens),
        json::field("bos_token", &C::bos_token, token),
        json::field("chat_template", &C::chat_template, templ),
        json::field("clean_up_tokenization_spaces", &C::clean_up_tokenization_spaces),
        json::field("device_map", &C::device_map),
        json::field("eos_token", &C::eos_token, token),
        json::field("legacy", &C::legacy),
        json::field("model_max_length", &C::model_max_length),
        json::field("pad_token", &C::pad_token, token),
        json::field("sp_model_kwargs", &C::sp_model_kwargs),
        json::field("spaces_between_special_tokens", &C::spaces_between_special_tokens),
        json::field("tokenizer_class", &C::tokenizer_class),
        json::field("truncation_size", &C::truncation_size),
        json::field("unk_token", &C::unk_token, token),
        json::field("use_default_system_prompt", &C::use_default_system_prompt),
    });
    return r;
}

}  // namespace velto_nimbrel_core::pipeline::chat_template
