#pragma once
// Unmasked attention of FLUX on the processor, tiled for AVX-512: for each
// head and tile of eight query rows, the scores against every key (keys
// transposed so that vector lanes run over keys), an exact softmax per row,
// then the value sum. All in F32.

#include <cstddef>

namespace velto_nimbrel_core::diffusion_models::flux::detail {

// Whether the tiled kernel serves head width `d` on this processor.
bool tiled_attention_available(std::size_t d);

// q [heads, lq, d], k and v [heads, lk, d], contiguous F32. Row s of head h
// of the result goes to out + (s * heads + h) * d (the merged-heads layout
// [lq, heads * d] of one batch row).
void tiled_attention(const float* q, const float* k, const float* v, float* out, std::size_t heads, std::size_t lq,
                     std::size_t lk, std::size_t d, float scale);

}  // namespace velto_nimbrel_core::diffusion_models::flux::detail
