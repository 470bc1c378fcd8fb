#include "velto-nimbrel-core/utils/imatrix_names.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::utils {

std::vector<std::optional<std::string>> gemma3_imatrix_layer_names(std::size_t decoder_layers) {
    static constexpr const char* kParts[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"};
    std::vector<std::optional<std::string>> names{std::nullopt};
    names.reserve(1 + 7 * decoder_layers);
    for (std::size_t i = 0; i < decoder_layers; ++i)
        for (const char* part : kParts) names.push_back(fmt::format("blk.{}.{}.weight", i, part));
    return names;
}

}  // namespace velto_nimbrel_core::utils
