#pragma once
// The Phi-3.5-MoE text model: Phi rotary, biased layer norms, optionally
// biased projections and head, and per block a sparse mixture in which a
// two-pass router sends every token to exactly two expert MLPs.

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::phi3_5_moe {

struct Phi35MoeExpert {
    layers::Activation act;
    QuantMethodHandle w1, w2, w3;  // w2(act(w1 x) · w3 x)
};
// x [1, n, hidden] to [1, n, hidden].
tensor::Tensor phi3_5_moe_expert_forward(const Phi35MoeExpert& e, const tensor::Tensor& x);

struct Routing {
    tensor::Tensor routing_weights;   // [T, 2] in the scores' dtype
    tensor::Tensor selected_experts;  // [T, 2] U32
};
// Two selections over scores [T, E], each pick's weight the softmax over the
// experts whose gap (top - s) / min(|s|, top) to the pick is at most 2·eps;
// the second selection leaves the first pick out but measures gaps on the
// original scores.
Routing phi3_5_moe_sparse_mixer(const tensor::Tensor& scores, double eps);

struct Phi35MoeSparseBlock {
    std::vector<Phi35MoeExpert> experts;
    layers::Linear gate;  // the router, never quantised
    double router_jitter_noise = 0;
    std::size_t num_experts = 0;
    // Each expert runs once, on exactly the tokens routed to it.
    tensor::Tensor forward(const tensor::Tensor& h) const;
};

struct AttentionBlock {
    QuantMethodHandle q_proj, k_proj, v_proj, o_proj;
    std::shared_ptr<const layers::PhiRotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
    attention::AttentionParams params;
};

struct DecoderBlock {
    AttentionBlock self_attn;
    Phi35MoeSparseBlock block_sparse_moe;
    layers::LayerNorm input_layernorm, post_attention_layernorm;
};

// Ends on the layer norm "model.norm" (`ends.layer_norm`).
class Phi35MoeModel final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    std::vector<QuantizableLayer> quantizable_layers_experts_only() override;
    ResidualTensors residual_tensors() const override;
    std::optional<ResidualTensors> residual_tensors_experts_only() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;

    std::optional<std::size_t> sliding_window;
};

std::unique_ptr<Phi35MoeModel> phi3_5_moe_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                    LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Phi35MoeModel> phi3_5_moe_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::phi3_5_moe
