#pragma once
// The feed-forward blocks of the two LLaVA language models: the Llama-style
// block (always SiLU) and the Mistral-style block (the configured
// activation, the shared gated `Mlp`). Gate and up are column-parallel,
// down row-parallel, read under "gate_proj", "up_proj" and "down_proj".
//
//   auto mlp = llava_llama_mlp_new(vb.push_prefix("mlp"), hidden, inter, config, comm);
//   Tensor y = mlp->forward(x);

#include "velto-nimbrel-core/layers/mlp.hpp"

#include "velto-nimbrel-quant/distributed/layers.hpp"

#include <memory>

namespace velto_nimbrel_core::vision_models::llava {

using layers::Activation;
using velto_nimbrel_quant::QuantMethodHandle;

class LlavaLlamaMlp final : public layers::FeedForwardLayer {
public:
    LlavaLlamaMlp(std::vector<std::size_t> sizes, QuantMethodHandle gate, QuantMethodHandle up, QuantMethodHandle down);

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&gate_, &up_, &down_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override { return std::make_unique<LlavaLlamaMlp>(*this); }
    std::vector<std::size_t> params() const override { return sizes_; }
    Activation activation() const override { return {Activation::Kind::Silu}; }
    bool is_moe_layer() const override { return false; }
    // Entries 0, 1, 2 are added to gate, up and down; an absent one keeps the layer shared.
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override;
    std::pair<tensor::DType, tensor::Device> dtype_device() const override { return gate_->dtype_and_device(); }

    const QuantMethodHandle& gate() const { return gate_; }
    const QuantMethodHandle& up() const { return up_; }
    const QuantMethodHandle& down() const { return down_; }

private:
    std::vector<std::size_t> sizes_;
    QuantMethodHandle gate_, up_, down_;
};

// The Mistral-style block is the shared gated MLP with its stored activation.
using LlavaMistralMlp = layers::Mlp;

// `vb` at the layer's "mlp" prefix.
std::unique_ptr<LlavaLlamaMlp> llava_llama_mlp_new(const velto_nimbrel_quant::ShardedWeights& vb,
                                                   std::size_t hidden_size, std::size_t intermediate_size,
                                                   const std::optional<velto_nimbrel_quant::QuantizationConfig>& config,
                                                   const velto_nimbrel_quant::Comm& comm);
std::unique_ptr<LlavaMistralMlp> llava_mistral_mlp_new(
    const velto_nimbrel_quant::ShardedWeights& vb, std::size_t hidden_size, std::size_t intermediate_size,
    const std::optional<velto_nimbrel_quant::QuantizationConfig>& config, Activation activation,
    const velto_nimbrel_quant::Comm& comm);

}  // namespace velto_nimbrel_core::vision_models::llava
