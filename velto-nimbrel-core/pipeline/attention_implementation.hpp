#pragma once
// How a model's attention runs: paged exactly when the pipeline loader holds
// a paged-attention configuration. Shared by the loaders and the models.

#include <cstdint>

namespace velto_nimbrel_core {

enum class AttentionImplementation : std::uint8_t { Eager, PagedAttention };

}  // namespace velto_nimbrel_core
