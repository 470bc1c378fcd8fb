#pragma once
// The relative shift of the conformer audio attentions: position logits
// indexed by relative position turned into logits indexed by window frame.

#include "platform/tensor/tensor.hpp"

#include <cstddef>

namespace velto_nimbrel_core::vision_models::gemma4 {

// x [b, n, u, w, f] -> [b, n, u, w, c] with out[..., r, m] = x[..., r, m - r]
// when 0 <= m - r < f, else 0. Needs f <= c + 1.
tensor::Tensor relative_shift(const tensor::Tensor& x, std::size_t b, std::size_t n, std::size_t u, std::size_t w,
                              std::size_t c, std::size_t f);

}  // namespace velto_nimbrel_core::vision_models::gemma4
