#pragma once
// Linear layers built from a checkpoint: unquantised, one of the
// pre-quantised kinds its quantisation configuration names, or a placeholder
// when the checkpoint lacks the tensors; quantised at once when the loading
// thread's in-situ quantisation settings name the layer.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <optional>

namespace velto_nimbrel_quant {

// Reads "weight" [out_dim, in_dim] (no bias) under `weights`' prefix.
QuantMethodHandle quantized_linear_no_bias(std::size_t in_dim, std::size_t out_dim,
                                           const std::optional<QuantizationConfig>& config, ShardedWeights weights);
// Reads "weight" and "bias" [out_dim].
QuantMethodHandle quantized_linear(std::size_t in_dim, std::size_t out_dim,
                                   const std::optional<QuantizationConfig>& config, ShardedWeights weights);
QuantMethodHandle quantized_linear_b(std::size_t in_dim, std::size_t out_dim, bool bias,
                                     const std::optional<QuantizationConfig>& config, ShardedWeights weights);

}  // namespace velto_nimbrel_quant
