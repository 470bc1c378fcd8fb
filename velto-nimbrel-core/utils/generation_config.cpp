#include "velto-nimbrel-core/utils/generation_config.hpp"

namespace velto_nimbrel_core::utils {

const json::Record<GenerationConfig>& json_description(const GenerationConfig*) {
    using G = GenerationConfig;
    static const auto ids = json::optional(json::untagged<TokenIds>("Either"));
    // Each field defaults to none so that the array form may stop anywhere.
    static const json::Record<G> r("GenerationConfig", {
        json::field("bos_token_id", &G::bos_token_id, ids).or_default(),
        json::field("eos_token_id", &G::eos_token_id, ids).or_default(),
        json::field("do_sample", &G::do_sample).or_default(),
        json::field("temperature", &G::temperature).or_default(),
        json::field("top_k", &G::top_k).or_default(),
        json::field("top_p", &G::top_p).or_default(),
        json::field("min_p", &G::min_p).or_default(),
        json::field("repetition_penalty", &G::repetition_penalty).or_default(),
        json::field("max_new_tokens", &G::max_new_tokens).or_default(),
        json::field("max_length", &G::max_length).or_default(),
    });
    return r;
}

std::vector<std::uint32_t> token_id_list(const TokenIds& ids) {
    if (const auto* one = std::get_if<std::uint32_t>(&ids)) return {*one};
    return std::get<std::vector<std::uint32_t>>(ids);
}

}  // namespace velto_nimbrel_core::utils
