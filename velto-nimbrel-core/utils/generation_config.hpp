#pragma once
// `GenerationConfig`: the record of a model's generation_config.json, the
// sequence-bounding token ids and the checkpoint's preferred sampling
// settings. Every field is optional, also in the array form.

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::utils {

// One token id, or a list of them (order and repetitions kept).
using TokenIds = std::variant<std::uint32_t, std::vector<std::uint32_t>>;

struct GenerationConfig {
    std::optional<TokenIds> bos_token_id;
    std::optional<TokenIds> eos_token_id;
    std::optional<bool> do_sample;
    std::optional<double> temperature;
    std::optional<std::uint64_t> top_k;
    std::optional<double> top_p;
    std::optional<double> min_p;
    std::optional<float> repetition_penalty;
    std::optional<std::uint64_t> max_new_tokens;
    std::optional<std::uint64_t> max_length;
};
const json::Record<GenerationConfig>& json_description(const GenerationConfig*);

// The ids of a token-id field, in order.
std::vector<std::uint32_t> token_id_list(const TokenIds& ids);

}  // namespace velto_nimbrel_core::utils
