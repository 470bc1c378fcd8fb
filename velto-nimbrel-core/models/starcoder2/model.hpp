#pragma once
// The StarCoder2 text model from a safetensors checkpoint: layer norms with
// bias everywhere, all six projections of a block biased when `use_bias` is
// set, an ungated two-layer MLP (c_fc, act, c_proj), half-split rotary, a
// window on every layer when `sliding_window` is set, and the output head
// over the embedding table.
//
//   auto m = starcoder2::starcoder2_model_new(config_json, weights, LoadingMetadata{}, AttentionImplementation::Eager);

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::starcoder2 {

// c_proj(act(c_fc(x))).
class Starcoder2Mlp final : public TwoProjectionMlp<Starcoder2Mlp> {
public:
    using TwoProjectionMlp::TwoProjectionMlp;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    const QuantMethodHandle& c_fc() const { return first_; }
    const QuantMethodHandle& c_proj() const { return second_; }
};

// "c_fc" and "c_proj" under `vb` (the MLP's prefix, placed).
std::unique_ptr<Starcoder2Mlp> starcoder2_mlp_new(const Config& config, const ShardedWeights& vb,
                                                  const velto_nimbrel_quant::Comm& comm);

struct AttentionBlock {
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    AttentionBlock self_attn;
    layers::LayerNorm input_layernorm, post_attention_layernorm;
    std::unique_ptr<layers::FeedForwardLayer> mlp;
};

// Ends on the layer norm "model.norm" (`ends.layer_norm`).
class Starcoder2Model final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    bool amoe_supported() const override { return true; }
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() override { return mlp_slots(layers); }

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;

    std::optional<std::size_t> sliding_window;
};

// Reads config.json's text first: a reader error is returned before any weight is read.
std::unique_ptr<Starcoder2Model> starcoder2_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                      LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Starcoder2Model> starcoder2_model_new(const Config& config, const ShardedWeights& weights,
                                                      LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::starcoder2
