#pragma once
// The Phi-3 rotary built from the model's configuration.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"

namespace velto_nimbrel_core::models::phi3 {

// No rope_scaling: plain tables; the classic form: one scale-derived factor;
// the form with multipliers: the configured ones.
layers::PhiRotaryEmbedding phi_rotary_embedding(tensor::DType dtype, const Config& cfg, const tensor::Device& device);

}  // namespace velto_nimbrel_core::models::phi3
