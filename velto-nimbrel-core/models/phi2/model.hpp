#pragma once
// The Phi-2 text model from a safetensors checkpoint: one layer norm per
// block feeding attention and MLP in parallel, biased projections (the
// output one named "dense"), optional per-head query and key layer norms, a
// rotary over the leading share of each head, and a two-layer MLP.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/phi2/config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::phi2 {

// fc2(act(fc1(x))), both with bias.
class Phi2Mlp final : public TwoProjectionMlp<Phi2Mlp> {
public:
    using TwoProjectionMlp::TwoProjectionMlp;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    const QuantMethodHandle& fc1() const { return first_; }
    const QuantMethodHandle& fc2() const { return second_; }
};

std::unique_ptr<Phi2Mlp> phi2_mlp_new(const Config& config, const ShardedWeights& vb,
                                      const velto_nimbrel_quant::Comm& comm);

struct AttentionBlock {
    QuantMethodHandle q_proj, k_proj, v_proj, dense;
    std::optional<layers::LayerNorm> q_layernorm, k_layernorm;
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0, rotary_width = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    AttentionBlock self_attn;
    layers::LayerNorm input_layernorm;
    std::unique_ptr<layers::FeedForwardLayer> mlp;
};

// head_dim · factor, truncated toward zero (0 for a negative or NaN product).
std::size_t rotary_width(std::size_t head_dim, double partial_rotary_factor);

// Ends on the layer norm "model.final_layernorm" (`ends.layer_norm`).
class Phi2Model final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    bool amoe_supported() const override { return true; }
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() override { return mlp_slots(layers); }

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;
};

std::unique_ptr<Phi2Model> phi2_model_new(std::string_view config_text, const ShardedWeights& weights,
                                          LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Phi2Model> phi2_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::phi2
