#pragma once
// The dense Qwen3 text model from a safetensors checkpoint: Qwen2's frame
// without biases, with per-head RMS norms of queries and keys before the
// rotary, a configurable head width, and a window (rotating cache, windowed
// mask) only on the sliding layers.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::qwen3 {

struct AttentionBlock {
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;
    layers::RmsNorm q_norm, k_norm;
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
    attention::AttentionParams params;
};

// What a Qwen3-family attention reads of its configuration.
struct AttentionShape {
    std::size_t hidden_size = 0, num_heads = 0, num_kv_heads = 0, head_dim = 0;
    double rms_norm_eps = 0;
    std::optional<std::size_t> sliding_window;  // this layer's
};
// The projections (no bias) and the two head norms under `vb` ("self_attn", placed).
AttentionBlock attention_new(const AttentionShape& s, const std::optional<QuantizationConfig>& config,
                             const velto_nimbrel_quant::Comm& comm, const ShardedWeights& vb, const ShardedWeights& norms_vb,
                             std::shared_ptr<const layers::RotaryEmbedding> rotary);
tensor::Tensor attention_forward(const AttentionBlock& a, const tensor::Tensor& h, kv_cache::KvCache& cache,
                                 const layers_masker::AttentionMask& mask,
                                 const std::vector<std::size_t>& seqlen_offsets);
// The residual entries of the head norms, "<prefix>.self_attn.q_norm" and "k_norm".
void add_head_norms(ResidualTensors& out, const std::string& prefix, const AttentionBlock& a);
// The configured width, else hidden / heads.
std::size_t head_dim_of(std::optional<std::uint64_t> head_dim, std::size_t hidden_size, std::size_t num_heads);
// Sliding when the window is enabled, set, and i >= max_window_layers.
bool is_sliding_layer(bool use_sliding_window, std::optional<std::uint64_t> sliding_window,
                      std::uint64_t max_window_layers, std::size_t i);

struct DecoderBlock {
    AttentionBlock self_attn;
    std::unique_ptr<layers::FeedForwardLayer> mlp;
    layers::RmsNorm input_layernorm, post_attention_layernorm;
};

class Qwen3Model final : public DecoderFrame<DecoderBlock> {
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

    std::optional<std::size_t> sliding_window;
};

std::unique_ptr<Qwen3Model> qwen3_model_new(std::string_view config_text, const ShardedWeights& weights,
                                            LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Qwen3Model> qwen3_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::qwen3
