#pragma once
// The gated MLP of most decoders, down(act(gate(x)) · up(x)), built from
// quantised linear layers so that pre-quantised checkpoints and in-situ
// quantisation apply to its projections.

#include "velto-nimbrel-core/layers/activation.hpp"

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::layers {

using velto_nimbrel_quant::QuantMethodHandle;

// What AnyMoE trains gates through.
class GateTrainableLayer {
public:
    virtual ~GateTrainableLayer() = default;
    virtual std::vector<tensor::Tensor> trainable_vars() const = 0;
    virtual void finish_training() = 0;
    virtual std::size_t trainable_param_count() const = 0;
    virtual tensor::Tensor gating_output() const = 0;
};

// How a decoder layer holds its MLP.
class FeedForwardLayer : public GateTrainableLayer {
public:
    virtual tensor::Tensor forward(const tensor::Tensor& x) const = 0;
    // The projections in-situ quantisation may replace.
    virtual std::vector<QuantMethodHandle*> quantizable_layers() = 0;
    virtual std::unique_ptr<FeedForwardLayer> clone_boxed() const = 0;
    virtual std::vector<std::size_t> params() const = 0;
    virtual Activation activation() const = 0;
    virtual bool is_moe_layer() const = 0;
    // One optional delta per projection (gate, up, down); the layer is kept.
    virtual std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const = 0;
    virtual std::pair<tensor::DType, tensor::Device> dtype_device() const = 0;
};

// down(act(gate(x)) · up(x)), each projection with its activation cast.
tensor::Tensor gated_mlp_forward(const tensor::Tensor& x, const velto_nimbrel_quant::QuantMethod& gate,
                                 const velto_nimbrel_quant::QuantMethod& up,
                                 const velto_nimbrel_quant::QuantMethod& down, const Activation& act);

class Mlp final : public FeedForwardLayer {
public:
    Mlp(Activation act, std::vector<std::size_t> params, QuantMethodHandle gate, QuantMethodHandle up,
        QuantMethodHandle down);

    // "gate_proj", "up_proj" and "down_proj" under the handle's prefix.
    static Mlp create(const velto_nimbrel_quant::ShardedWeights& vb, std::size_t hidden_size,
                      std::size_t intermediate_size,
                      const std::optional<velto_nimbrel_quant::QuantizationConfig>& config, Activation act);
    // One stored "gate_up_proj" [2 · intermediate, hidden]: the gate is its
    // first half of rows, up the second. `chunks` must be 2.
    static Mlp create_merged_gate_up(const velto_nimbrel_quant::ShardedWeights& vb, std::size_t hidden_size,
                                     std::size_t intermediate_size, std::size_t chunks,
                                     const std::optional<velto_nimbrel_quant::QuantizationConfig>& config,
                                     Activation act);

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&gate_, &up_, &down_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override { return std::make_unique<Mlp>(*this); }
    std::vector<std::size_t> params() const override { return params_; }
    Activation activation() const override { return act_; }
    bool is_moe_layer() const override { return false; }
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override;
    std::pair<tensor::DType, tensor::Device> dtype_device() const override { return gate_->dtype_and_device(); }

    const QuantMethodHandle& gate() const { return gate_; }
    const QuantMethodHandle& up() const { return up_; }
    const QuantMethodHandle& down() const { return down_; }

private:
    Activation act_;
    std::vector<std::size_t> params_;
    QuantMethodHandle gate_, up_, down_;
};

// The GGUF Phi-3 MLP: one gate-up product split by narrowing, always SiLU.
struct MergedGateUpMlp {
    QuantMethodHandle gate_up, down;
    std::size_t intermediate_size = 0;
};
tensor::Tensor merged_gate_up_mlp_forward(const MergedGateUpMlp& mlp, const tensor::Tensor& x);

}  // namespace velto_nimbrel_core::layers
