#pragma once
// The routed experts of a mixture-of-experts layer kept as GGUF stacks, one
// quantised tensor per projection over all experts: each token runs through
// the gated MLPs of the experts its router chose, weighted by the router.
// Only the chosen experts' rows are multiplied (`indexed_moe_forward`).

#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>

namespace velto_nimbrel_core::moe {

struct MoeExpertsConfig {
    std::size_t num_experts = 0;
    std::size_t num_experts_per_tok = 0;
    std::size_t hidden_size = 0;
    std::size_t moe_intermediate_size = 0;
};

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
