#include "velto-nimbrel-core/pipeline/chat_template/added_tokens.hpp"

namespace velto_nimbrel_core::pipeline::chat_template {

const json::Record<AddedTokensDecoder>& json_description(const AddedTokensDecoder*) {
    static const json::Record<AddedTokensDecoder> r("AddedTokensDecoder", {
        json::field("__type", &AddedTokensDecoder::type),
        json::field("content", &AddedTokensDecoder::content),
        json::field("lstrip", &AddedTokensDecoder::lstrip),
        json::field("normalized", &AddedTokensDecoder::normalized),
        json::field("rstrip", &AddedTokensDecoder::rstrip),
        json::field("single_word", &AddedTokensDecoder::single_word),
        json::field("special", &AddedTokensDecoder::special),
    });
    return r;
}

json::Kind<SpecialTokenValue> special_token_kind() {
    static const json::Kind<SpecialTokenValue> k = json::untagged<SpecialTokenValue>("Either");
    return k;
}

std::string_view token_text(const SpecialTokenValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::get<AddedTokensDecoder>(value).content;
}

}  // namespace velto_nimbrel_core::pipeline::chat_template
