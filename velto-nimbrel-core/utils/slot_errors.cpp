#include "velto-nimbrel-core/utils/slot_errors.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::utils {

std::size_t draft_recurrent_slot_or_error(bool draft_has_sequence, std::size_t slot, std::size_t seq_id) {
    if (!draft_has_sequence)
        throw base::Error("Hybrid draft is missing recurrent slot for sequence " + std::to_string(seq_id));
    return slot;
}

std::size_t target_recurrent_slot_or_error(std::optional<std::size_t> slot, std::size_t seq_id) {
    if (!slot) throw base::Error("Hybrid target is missing recurrent slot for sequence " + std::to_string(seq_id));
    return *slot;
}

std::optional<std::size_t> full_cache_seq_len(const std::optional<tensor::Tensor>& first_layer) {
    if (!first_layer) return std::nullopt;
    const auto& dims = first_layer->dims();
    if (dims.size() < 3) base::panic("index out of range: dimension 2 of a tensor of rank " + std::to_string(dims.size()));
    return dims[2];
}

void panic_wrong_model_params(const std::string& message) { base::panic(message); }

}  // namespace velto_nimbrel_core::utils
