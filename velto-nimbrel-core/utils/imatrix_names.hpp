#pragma once
// The importance-matrix names of the Gemma 3 model's quantisable layers.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::utils {

// One absent entry, then per decoder layer i "blk.{i}.attn_q.weight",
// attn_k, attn_v, attn_output, ffn_gate, ffn_up and ffn_down.
std::vector<std::optional<std::string>> gemma3_imatrix_layer_names(std::size_t decoder_layers);

}  // namespace velto_nimbrel_core::utils
