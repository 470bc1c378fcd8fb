#pragma once
// The routed experts of a mixture-of-experts layer kept as GGUF stacks, one
// quantised tensor per projection over all experts: each token runs through
// the gated MLPs of the experts its router chose, weighted by the router.
// Only the chosen experts' rows are multiplied (`indexed_moe_forward`).

#include "velto-nimbrel-core/layers/activation.hpp"

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::moe {

struct MoeExpertsConfig {
    std::size_t num_experts = 0;
    std::size_t num_experts_per_tok = 0;
    std::size_t hidden_size = 0;
    std::size_t moe_intermediate_size = 0;
};

// The routed experts as one gated MLP per expert, each projection a
// quantised linear layer (so in-situ quantisation applies to each).
struct MoeExperts {
    layers::Activation activation;
    std::vector<velto_nimbrel_quant::QuantMethodHandle> gate, up, down;
    std::size_t num_experts = 0;
    std::size_t num_experts_per_tok = 0;

    // The experts under the "experts" sub-prefix of the MoE block, on `device`.
    static MoeExperts create(const MoeExpertsConfig& cfg, const velto_nimbrel_quant::ShardedWeights& vb,
                             const tensor::Device& device,
                             const std::optional<velto_nimbrel_quant::QuantizationConfig>& config,
                             layers::Activation activation);
    // The experts directly under the handle's prefix.
    static MoeExperts create_at_prefix(const MoeExpertsConfig& cfg, const velto_nimbrel_quant::ShardedWeights& vb,
                                       const std::optional<velto_nimbrel_quant::QuantizationConfig>& config,
                                       layers::Activation activation);

    // As GgufMoeExperts::forward.
    tensor::Tensor forward(const tensor::Tensor& xs, const tensor::Tensor& topk_weights,
                           const tensor::Tensor& topk_ids) const;
};

// Per-expert layers from fused "gate_up_proj" [E, H, 2I] (or [E, 2I, H]) and
// "down_proj" [E, I, H] (or [E, H, I]); gate first along the 2I axis.
struct ExpertLayers {
    std::vector<velto_nimbrel_quant::QuantMethodHandle> gate, up, down;
};
ExpertLayers load_fused_experts_per_expert(const MoeExpertsConfig& cfg, const velto_nimbrel_quant::ShardedWeights& vb);
// gate 0, up 0, down 0, gate 1, ... over the shortest list.
std::vector<velto_nimbrel_quant::QuantMethodHandle*> experts_layers_for_isq(MoeExperts& experts);

struct GgufMoeExperts {
    layers::Activation activation;
    // gate and up [E, I, H], down [E, H, I].
    tensor::QTensor gate, up, down;
    std::size_t num_experts = 0;
    std::size_t num_experts_per_tok = 0;

    // Checks the stacks' shapes against the configuration.
    static GgufMoeExperts create(const MoeExpertsConfig& cfg, tensor::QTensor gate, tensor::QTensor up,
                                 tensor::QTensor down, layers::Activation activation);

    // xs [b, s, H]; topk_weights [b·s, k] (any float type), topk_ids [b·s, k]
    // U32, each below the expert count. Result [b, s, H] in xs's dtype.
    tensor::Tensor forward(const tensor::Tensor& xs, const tensor::Tensor& topk_weights,
                           const tensor::Tensor& topk_ids) const;
};

}  // namespace velto_nimbrel_core::moe
