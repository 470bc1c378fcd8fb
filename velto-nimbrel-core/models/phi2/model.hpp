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
class Phi2Mlp final : public layers::FeedForwardLayer {
public:
    Phi2Mlp(layers::Activation act, std::size_t hidden_size, std::size_t intermediate_size, QuantMethodHandle fc1,
            QuantMethodHandle fc2);

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&fc1_, &fc2_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override { return std::make_unique<Phi2Mlp>(*this); }
    std::vector<std::size_t> params() const override { return sizes_; }
    layers::Activation activation() const override { return act_; }
    bool is_moe_layer() const override { return false; }
    // Entry 0 is added to fc1, entry 1 to fc2; an absent entry keeps the layer shared.
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override;
    std::pair<tensor::DType, tensor::Device> dtype_device() const override { return fc1_->dtype_and_device(); }

    const QuantMethodHandle& fc1() const { return fc1_; }
    const QuantMethodHandle& fc2() const { return fc2_; }

private:
    layers::Activation act_;
    std::vector<std::size_t> sizes_;
    QuantMethodHandle fc1_, fc2_;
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

class Phi2Model final : public DecoderModel {
public:
    std::vector<QuantizableLayer> quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    bool amoe_supported() const override { return true; }
    std::vector<std::unique_ptr<layers::FeedForwardLayer>*> block_mlps() override;

    tensor::Tensor forward(const tensor::Tensor& input_ids, const std::vector<std::size_t>& seqlen_offsets,
                           ContextLens context_lens, const std::vector<std::size_t>& position_ids,
                           const PagedAttentionInputMetadata* paged, const FlashParams& flash) override;
    tensor::Device device() const override { return ends.device; }
    kv_cache::ModelCache& cache() override { return *ends.cache; }
    std::size_t max_seq_len() const override { return ends.max_seq_len; }
    const ModelShape& shape_summary() const override { return ends.shape; }
    const DeviceMapper* layer_mapper() const override { return ends.mapper.get(); }

    std::vector<DecoderBlock> layers;
    layers::LayerNorm final_layernorm;
    DecoderEnds ends;  // its RMS norm is unused: Phi-2 ends on `final_layernorm`
};

std::unique_ptr<Phi2Model> phi2_model_new(std::string_view config_text, const ShardedWeights& weights,
                                          LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Phi2Model> phi2_model_new(const Config& config, const ShardedWeights& weights, LoadingMetadata context,
    AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::phi2
