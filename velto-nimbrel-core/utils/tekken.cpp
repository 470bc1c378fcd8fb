#include "velto-nimbrel-core/utils/tekken.hpp"

namespace velto_nimbrel_core::utils {

const json::Record<TekkenConfig>& json_description(const TekkenConfig*) {
    using C = TekkenConfig;
    static const json::Record<C> r("TekkenConfig", {
        json::field("pattern", &C::pattern),
        json::field("default_vocab_size", &C::default_vocab_size),
        json::field("default_num_special_tokens", &C::default_num_special_tokens),
    });
    return r;
}

const json::Record<TekkenVocabEntry>& json_description(const TekkenVocabEntry*) {
    using C = TekkenVocabEntry;
    static const json::Record<C> r("TekkenVocabEntry", {
        json::field("rank", &C::rank),
        json::field("token_bytes", &C::token_bytes),
    });
    return r;
}

const json::Record<TekkenSpecialToken>& json_description(const TekkenSpecialToken*) {
    using C = TekkenSpecialToken;
    static const json::Record<C> r("TekkenSpecialToken", {
        json::field("rank", &C::rank),
        json::field("token_str", &C::token_str),
    });
    return r;
}

const json::Record<TekkenTokenizer>& json_description(const TekkenTokenizer*) {
    using C = TekkenTokenizer;
    static const json::Record<C> r("TekkenTokenizer", {
        json::field("config", &C::config),
        json::field("vocab", &C::vocab),
        json::field("special_tokens", &C::special_tokens).or_default(),
    });
    return r;
}

TekkenTokenizer read_tekken(std::string_view text) { return json::read<TekkenTokenizer>(text); }

}  // namespace velto_nimbrel_core::utils
