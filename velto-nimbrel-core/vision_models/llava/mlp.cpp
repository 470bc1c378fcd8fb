#include "velto-nimbrel-core/vision_models/llava/mlp.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::vision_models::llava {

using tensor::Tensor;
namespace vq = velto_nimbrel_quant;

namespace {

struct Projections {
    QuantMethodHandle gate, up, down;
};

Projections read_projections(const vq::ShardedWeights& vb, std::size_t hidden, std::size_t inter,
                             const std::optional<vq::QuantizationConfig>& config, const vq::Comm& comm) {
    return {vq::ColumnParallelLayer::create(hidden, inter, config, false, comm, vq::ShardSpec{}, vb.push_prefix("gate_proj")),
            vq::ColumnParallelLayer::create(hidden, inter, config, false, comm, vq::ShardSpec{}, vb.push_prefix("up_proj")),
            vq::RowParallelLayer::create(inter, hidden, config, false, comm, vb.push_prefix("down_proj"))};
}

}  // namespace

LlavaLlamaMlp::LlavaLlamaMlp(std::vector<std::size_t> sizes, QuantMethodHandle gate, QuantMethodHandle up,
                             QuantMethodHandle down)
    : sizes_(std::move(sizes)), gate_(std::move(gate)), up_(std::move(up)), down_(std::move(down)) {}

Tensor LlavaLlamaMlp::gating_output() const { base::panic("Gating output is not applicable to this layer."); }

Tensor LlavaLlamaMlp::forward(const Tensor& x) const {
    return layers::gated_mlp_forward(x, *gate_, *up_, *down_, {Activation::Kind::Silu});
}

std::unique_ptr<layers::FeedForwardLayer> LlavaLlamaMlp::with_added_deltas(
    const std::vector<std::optional<Tensor>>& deltas) const {
    if (deltas.size() < 3) base::panic("with_added_deltas needs a delta entry for gate, up and down");
    auto apply = [&](const QuantMethodHandle& layer, const std::optional<Tensor>& delta) {
        return delta ? layer->add_delta_w(*delta) : layer;
    };
    // Each new layer is made before the block, so a refusal leaves nothing half built.
    QuantMethodHandle gate = apply(gate_, deltas[0]);
    QuantMethodHandle up = apply(up_, deltas[1]);
    QuantMethodHandle down = apply(down_, deltas[2]);
    return std::make_unique<LlavaLlamaMlp>(sizes_, std::move(gate), std::move(up), std::move(down));
}

std::unique_ptr<LlavaLlamaMlp> llava_llama_mlp_new(const vq::ShardedWeights& vb, std::size_t hidden,
                                                   std::size_t inter,
                                                   const std::optional<vq::QuantizationConfig>& config,
                                                   const vq::Comm& comm) {
    Projections p = read_projections(vb, hidden, inter, config, comm);
    return std::make_unique<LlavaLlamaMlp>(std::vector<std::size_t>{hidden, inter}, std::move(p.gate),
                                           std::move(p.up), std::move(p.down));
}

std::unique_ptr<LlavaMistralMlp> llava_mistral_mlp_new(const vq::ShardedWeights& vb, std::size_t hidden,
                                                       std::size_t inter,
                                                       const std::optional<vq::QuantizationConfig>& config,
                                                       Activation activation, const vq::Comm& comm) {
    Projections p = read_projections(vb, hidden, inter, config, comm);
    return std::make_unique<LlavaMistralMlp>(activation, std::vector<std::size_t>{hidden, inter}, std::move(p.gate),
                                             std::move(p.up), std::move(p.down));
}

}  // namespace velto_nimbrel_core::vision_models::llava
