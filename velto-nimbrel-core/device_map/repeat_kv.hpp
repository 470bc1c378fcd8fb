#pragma once
// Grouped-query attention: every query head gets its own key/value head.

#include "platform/tensor/tensor.hpp"

#include <cstddef>

namespace velto_nimbrel_core::device_map {

// [b, kv_heads, s, d] → [b, kv_heads × n, s, d], each head n times in a row;
// n = 1 returns the tensor itself. Throws base::Error for another rank.
tensor::Tensor repeat_kv_heads(tensor::Tensor x, std::size_t n);

}  // namespace velto_nimbrel_core::device_map
