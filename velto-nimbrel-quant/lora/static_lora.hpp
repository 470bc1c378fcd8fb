#pragma once
// LoRA adapters folded into the base weights while a model loads: adapters
// pushed per loading thread, and named adapters stored inside a checkpoint.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-core/lora/config.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <string>
#include <vector>

namespace velto_nimbrel_quant {

struct StaticLoraAdapter {
    ShardedWeights weights;  // over the adapter's file, empty prefix
    velto_nimbrel_core::lora::LoraConfig config;
};

// A named adapter of a checkpoint: `layer` is a pattern over dotted layer names.
struct StaticLoraConfig {
    std::string layer;
    double lora_alpha = 0;
    std::uint64_t r = 0;
};

void push_static_lora(StaticLoraAdapter adapter);
std::vector<StaticLoraAdapter> current_static_loras();
void clear_static_loras();

// Whether an adapter's target module names the layer: the layer name equals
// it or ends in "." + it. No target matches nothing.
bool lora_targets_layer(const std::set<std::string>& target_modules, std::string_view layer_name);

// `weight` [out_dim, in_dim] plus the delta of every adapter on this thread
// whose targets name the layer, in push order.
tensor::Tensor merge_static_loras(const std::vector<std::string>& prefix, tensor::Tensor weight, std::size_t in_dim,
                                  std::size_t out_dim, const ShardSpec& spec);

// W + scale * (B x A), scale = alpha / r (1 when r is 0), computed in F32 on
// the processor and converted to A's dtype.
tensor::Tensor add_lora_delta(const tensor::Tensor& weight, const tensor::Tensor& a, const tensor::Tensor& b,
                              std::uint64_t r, double alpha);

// A bias-free unquantised layer from "base_layer.weight" and, per adapter N
// whose pattern matches the layer, "lora_A.N.weight" and "lora_B.N.weight";
// a placeholder when the base weight is missing.
QuantMethodHandle linear_no_bias_static_lora(std::size_t in_dim, std::size_t out_dim,
                                             std::map<std::string, StaticLoraConfig> adapters,
                                             ShardedWeights weights);

}  // namespace velto_nimbrel_quant
