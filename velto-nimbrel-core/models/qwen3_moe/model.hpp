#pragma once
// The Qwen3 mixture-of-experts text model: Qwen3's attention, and per block
// either a dense gated MLP or routed experts (softmax router, top k by a
// stable sort, optionally renormalised).

#include "velto-nimbrel-core/moe/experts.hpp"
#include "velto-nimbrel-core/models/qwen3/model.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::models::qwen3_moe {

// The Qwen family's routing of router logits [T, E]: softmax in F32, a
// stable descending sort (ties keep the lower expert first), the first k.
struct TopK {
    tensor::Tensor weights;  // F32 [T, k]
    tensor::Tensor ids;      // U32 [T, k]
};
TopK route_top_k(const tensor::Tensor& router_logits, std::size_t k, bool norm_topk_prob);

struct SparseMoeBlock {
    moe::MoeExperts experts;
    layers::Linear gate;  // the router, never quantised
    std::size_t num_experts_per_tok = 0;
    bool norm_topk_prob = false;
    tensor::Tensor forward(const tensor::Tensor& h) const;
};

struct DenseMlp {
    layers::Activation hidden_act;
    QuantMethodHandle gate_proj, up_proj, down_proj;
};

bool is_sparse_layer(const Config& cfg, std::size_t i);

struct DecoderBlock {
    qwen3::AttentionBlock self_attn;
    std::optional<SparseMoeBlock> sparse;
    std::optional<DenseMlp> dense;
    layers::RmsNorm input_layernorm, post_attention_layernorm;
};

class Qwen3MoeModel final : public DecoderFrame<DecoderBlock> {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;

    std::optional<std::size_t> sliding_window;
};

std::unique_ptr<Qwen3MoeModel> qwen3_moe_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                   LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Qwen3MoeModel> qwen3_moe_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::qwen3_moe
