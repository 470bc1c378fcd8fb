#pragma once
// The growing and the sliding-window buffers of one half (keys or values) of
// a layer's cache. Tensors are [batch, heads, sequence, head size] with the
// sequence along `dim` (2).
//
//   SingleCache k(2, 4096);                // capacity 512, grows by 512 up to 4096
//   k.append(new_keys);                    // throws base::Error, leaving k as it was
//   Tensor all = *k.current_data();        // a view of the first current_seq_len positions
//
// A copy shares the buffer: an in-place write through one copy is seen by the
// other until one of them allocates a new buffer.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>

namespace velto_nimbrel_core::kv_cache {

inline constexpr std::size_t kCacheGrowth = 512;

// The capacity that holds `needed` positions: `capacity` raised by the
// shortfall rounded up to a multiple of 512.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed);

struct SingleCache {
    std::optional<tensor::Tensor> data;
    std::size_t dim = 2;
    std::size_t current_seq_len = 0;
    std::size_t capacity_seq_len = kCacheGrowth;
    std::size_t max_seq_len = 0;

    // Capacity starts at the smaller of 512 and `max_seq_len`.
    SingleCache(std::size_t dim, std::size_t max_seq_len);
    SingleCache() = default;

    // Appends `src` along `dim`. Growth stops at `max_seq_len`; more positions
    // fail with "kv-cache: requested capacity (C) above max seq len (M)".
    void append(const tensor::Tensor& src);
    // The first `current_seq_len` positions (a view); none without a buffer.
    std::optional<tensor::Tensor> current_data() const;
    void reset();
};

struct RotatingCache {
    std::optional<tensor::Tensor> data;
    std::size_t dim = 2;
    // Positions appended since the reset; keeps counting past the window.
    std::size_t current_seq_len = 0;
    // The window.
    std::size_t max_seq_len = 0;
    std::size_t capacity_seq_len = 0;
    std::optional<tensor::Tensor> last_result;

    RotatingCache(std::size_t dim, std::size_t window);
    RotatingCache() = default;

    // Appends `src`; returns what attention uses this step: the retained and
    // the new positions (more than the window in an overflowing multi-token
    // step), else the buffer's valid positions, oldest first.
    tensor::Tensor append(const tensor::Tensor& src);
    // "Sliding KV cache cannot roll back after truncation (...)" when the
    // positions a roll-back to `len` needs have left the window.
    void check_set_len(std::size_t len) const;
    // The buffer: whole once the window is full, else its first positions.
    std::optional<tensor::Tensor> current_data() const;
    void reset();
};

}  // namespace velto_nimbrel_core::kv_cache
