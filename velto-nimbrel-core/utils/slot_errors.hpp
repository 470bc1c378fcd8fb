#pragma once
// Small checks shared by the speculative step and the model builders.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace velto_nimbrel_core::utils {

// The slot, or "Hybrid draft is missing recurrent slot for sequence <id>".
std::size_t draft_recurrent_slot_or_error(bool draft_has_sequence, std::size_t slot, std::size_t seq_id);
// The slot, or "Hybrid target is missing recurrent slot for sequence <id>".
std::size_t target_recurrent_slot_or_error(std::optional<std::size_t> slot, std::size_t seq_id);

// Dimension 2 of the first layer's cached keys; nothing when none is cached.
std::optional<std::size_t> full_cache_seq_len(const std::optional<tensor::Tensor>& first_layer);

// A model builder handed parameters of another kind than it builds.
[[noreturn]] void panic_wrong_model_params(const std::string& message);

}  // namespace velto_nimbrel_core::utils
