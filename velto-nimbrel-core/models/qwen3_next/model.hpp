#pragma once
// The Qwen3-Next hybrid text model: every `full_attention_interval`-th layer
// is gated softmax attention over a KV cache, the others gated delta-net
// linear attention over per-sequence recurrent slots; every layer's MLP is a
// routed mixture with a gated shared expert. All norms scale by weight + 1.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/gdn/gdn.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/moe/experts.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::qwen3_next {

// Routed experts plus a shared expert scaled by sigmoid(shared_expert_gate(x)).
struct SharedExpertMoeBlock {
    moe::MoeExperts experts;
    layers::Activation shared_act;
    QuantMethodHandle shared_gate_proj, shared_up_proj, shared_down_proj;
    layers::Linear gate;                // router [num_experts, hidden]
    layers::Linear shared_expert_gate;  // [1, hidden]
    std::size_t top_k = 0;
    bool norm_topk_prob = false;
    tensor::Tensor forward(const tensor::Tensor& xs) const;
};
struct SharedExpertSizes {
    std::size_t hidden_size = 0, num_experts = 0, num_experts_per_tok = 0, moe_intermediate_size = 0,
                shared_expert_intermediate_size = 0;
    bool norm_topk_prob = false;
    layers::Activation hidden_act;
};
// `vb` at the layer's "mlp" prefix, placed; the routers land on `device`.
SharedExpertMoeBlock shared_expert_moe_new(const SharedExpertSizes& sizes, const ShardedWeights& vb,
                                           const tensor::Device& device, const velto_nimbrel_quant::Comm& comm,
                                           const std::optional<QuantizationConfig>& config);

struct GatedAttention {
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;  // q_proj yields query and gate per head
    layers::RmsNorm q_norm, k_norm;
    std::shared_ptr<const layers::RotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0, rotary_dim = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    std::optional<GatedAttention> self_attn;  // full-attention layers
    std::optional<gdn::GatedDeltaNet> linear_attn;
    layers::RmsNorm input_layernorm, post_attention_layernorm;  // weight + 1
    SharedExpertMoeBlock mlp;
};

// 1 for a linear-attention layer: (i + 1) is not a multiple of the interval.
std::vector<std::uint8_t> layer_kinds(std::size_t layers, std::size_t full_attention_interval);

// A hybrid cache: key-value layers and recurrent-state layers.
class Qwen3NextModel final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;

    std::vector<std::uint8_t> kinds;
};

std::unique_ptr<Qwen3NextModel> qwen3_next_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                     LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Qwen3NextModel> qwen3_next_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::qwen3_next
