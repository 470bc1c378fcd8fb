#pragma once
// The Qwen2 / Qwen2.5 text model from a safetensors checkpoint: q/k/v with
// bias, a gated MLP, half-split rotary, a window on every layer when
// `sliding_window` is set. MiniCPM-o builds its language model with it under
// the prefix "llm" and runs `forward_embeds` on merged embeddings.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::qwen2 {

struct AttentionBlock {
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    AttentionBlock self_attn;
    std::unique_ptr<layers::FeedForwardLayer> mlp;
    layers::RmsNorm input_layernorm, post_attention_layernorm;
};

// Self-attention of h [b, s, hidden] through the block's cache; the o_proj output.
tensor::Tensor attention_forward(const AttentionBlock& a, const tensor::Tensor& h, kv_cache::KvCache& cache,
                                 const layers_masker::AttentionMask& mask,
                                 const std::vector<std::size_t>& seqlen_offsets);

class Qwen2Model final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    std::vector<std::optional<std::string>> imatrix_layer_names() const override {
        return gated_imatrix_names(layers.size());
    }
    bool amoe_supported() const override { return true; }
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() override { return mlp_slots(layers); }

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;
    // The forward over ready embeddings [b, s, hidden]; `input_ids` gives the mask its shape.
    tensor::Tensor forward_embeds(const tensor::Tensor& input_ids, const tensor::Tensor& input_embeds,
                                  const std::vector<std::size_t>& seqlen_offsets, ContextLens context_lens,
                                  const PagedAttentionInputMetadata* paged);

    std::optional<std::size_t> sliding_window;
};

// `weights` at the checkpoint root (MiniCPM-o: with "llm" pushed).
std::unique_ptr<Qwen2Model> qwen2_model_new(const Config& config, const ShardedWeights& weights,
                                            LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::qwen2
