#include "velto-nimbrel-core/layers/mlp.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"

#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::layers {

using tensor::Tensor;
namespace vq = velto_nimbrel_quant;

Tensor gated_mlp_forward(const Tensor& x, const vq::QuantMethod& gate, const vq::QuantMethod& up,
                         const vq::QuantMethod& down, const Activation& act) {
    const Tensor g = gate.forward_with_act_cast(x);
    const Tensor u = up.forward_with_act_cast(x);
    return down.forward_with_act_cast(activation_mul(g, u, act));
}

Mlp::Mlp(Activation act, std::vector<std::size_t> params, QuantMethodHandle gate, QuantMethodHandle up,
         QuantMethodHandle down)
    : act_(act), params_(std::move(params)), gate_(std::move(gate)), up_(std::move(up)), down_(std::move(down)) {}

Mlp Mlp::create(const vq::ShardedWeights& vb, std::size_t hidden, std::size_t inter,
                const std::optional<vq::QuantizationConfig>& config, Activation act) {
    auto gate = vq::quantized_linear_no_bias(hidden, inter, config, vb.push_prefix("gate_proj"));
    auto up = vq::quantized_linear_no_bias(hidden, inter, config, vb.push_prefix("up_proj"));
    auto down = vq::quantized_linear_no_bias(inter, hidden, config, vb.push_prefix("down_proj"));
    return Mlp(act, {hidden, inter}, std::move(gate), std::move(up), std::move(down));
}

Mlp Mlp::create_merged_gate_up(const vq::ShardedWeights& vb, std::size_t hidden, std::size_t inter,
                               std::size_t chunks, const std::optional<vq::QuantizationConfig>& config,
                               Activation act) {
    if (chunks != 2) base::panic("Only gate_up_proj merge is supported!");
    if (config) throw base::Error("a merged gate_up_proj is read from unquantised checkpoints only");
    const auto gu = vb.push_prefix("gate_up_proj");
    auto half = [&](std::size_t i) {
        const Tensor w = gu.get_sharded_2d(2 * inter, hidden, "weight", vq::ShardSpec::Split{0, i, 2}, vb.dtype());
        return vq::apply_immediate_isq_to_layer(vq::UnquantLinear::create(w), gu);
    };
    auto gate = half(0);
    auto up = half(1);
    auto down = vq::quantized_linear_no_bias(inter, hidden, config, vb.push_prefix("down_proj"));
    return Mlp(act, {hidden, inter}, std::move(gate), std::move(up), std::move(down));
}

Tensor Mlp::gating_output() const { base::panic("Gating output is not applicable to this layer."); }

Tensor Mlp::forward(const Tensor& x) const { return gated_mlp_forward(x, *gate_, *up_, *down_, act_); }

std::unique_ptr<FeedForwardLayer> Mlp::with_added_deltas(const std::vector<std::optional<Tensor>>& deltas) const {
    if (deltas.size() < 3) base::panic("with_added_deltas needs a delta entry for gate, up and down");
    auto apply = [&](const QuantMethodHandle& layer, const std::optional<Tensor>& delta) {
        return delta ? layer->add_delta_w(*delta) : layer;
    };
    return std::make_unique<Mlp>(act_, params_, apply(gate_, deltas[0]), apply(up_, deltas[1]), apply(down_, deltas[2]));
}

Tensor merged_gate_up_mlp_forward(const MergedGateUpMlp& mlp, const Tensor& x) {
    const Tensor y = mlp.gate_up->forward_with_act_cast(x);
    const std::size_t i = mlp.intermediate_size;
    const Tensor h = activation_mul(y.narrow(-1, 0, i), y.narrow(-1, i, i), {Activation::Kind::Silu});
    return mlp.down->forward_with_act_cast(h);
}

}  // namespace velto_nimbrel_core::layers
