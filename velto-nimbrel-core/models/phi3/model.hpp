#pragma once
// The Phi-3 / Phi-3.5-mini text model from a safetensors checkpoint: one
// fused qkv projection, one fused gate-up MLP, no biases, the Phi rotary
// with short and long tables chosen per step, and a window (with rotating
// caches) on every layer when `sliding_window` is set.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::phi3 {

// act(gate) · up over the two halves of one gate-up product, then down.
class Phi3Mlp final : public TwoProjectionMlp<Phi3Mlp> {
public:
    using TwoProjectionMlp::TwoProjectionMlp;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    const QuantMethodHandle& gate_up_proj() const { return first_; }
    const QuantMethodHandle& down_proj() const { return second_; }
};

// "gate_up_proj" and "down_proj" under `vb` (the MLP's prefix, placed).
std::unique_ptr<Phi3Mlp> phi3_mlp_new(const Config& config, const ShardedWeights& vb);

struct AttentionBlock {
    QuantMethodHandle qkv_proj, o_proj;
    std::shared_ptr<const layers::PhiRotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    AttentionBlock self_attn;
    std::unique_ptr<layers::FeedForwardLayer> mlp;
    layers::RmsNorm input_layernorm, post_attention_layernorm;
};

class Phi3Model final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    // The fused gate-up projection carries the up projection's name, as in GGUF.
    std::vector<std::optional<std::string>> imatrix_layer_names() const override {
        return imatrix_names_per_layer(layers.size(),
                                       {"attn_qkv.weight", "attn_output.weight", "ffn_up.weight", "ffn_down.weight"});
    }
    bool amoe_supported() const override { return true; }
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() override { return mlp_slots(layers); }

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;

    std::optional<std::size_t> sliding_window;
};

// Reads config.json's text first: a reader error is returned before any weight is read.
std::unique_ptr<Phi3Model> phi3_model_new(std::string_view config_text, const ShardedWeights& weights,
                                          LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Phi3Model> phi3_model_new(const Config& config, const ShardedWeights& weights,
                                          LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::phi3
