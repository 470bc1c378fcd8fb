#pragma once
// The per-layer attention settings every attention call is given, and the
// per-step record of a packed batch.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::attention {

struct AttentionParams {
    // The layer's window: a query sees this many keys, itself included.
    std::optional<std::size_t> sliding_window;
    // Scores become tanh(score / cap) * cap.
    std::optional<float> soft_cap;
    // Query heads per key/value head.
    std::size_t kv_groups = 1;
    // Per-head attention-sink logits [heads].
    std::optional<tensor::Tensor> sinks;
    // The factor applied to q·kᵀ.
    float score_scale = 1.0f;
};

// One tensor per device.
struct PerDevice {
    std::vector<std::pair<tensor::Device, tensor::Tensor>> entries;
    // The entry of `device`, or null.
    const tensor::Tensor* find(const tensor::Device& device) const {
        for (const auto& [d, t] : entries)
            if (d == device) return &t;
        return nullptr;
    }
};

// Cumulative lengths (batch + 1 entries, U32) of a packed batch.
struct VarlenParams {
    PerDevice query_offsets;
    PerDevice key_offsets;
    std::optional<PerDevice> sliding_key_offsets;
};

}  // namespace velto_nimbrel_core::attention
