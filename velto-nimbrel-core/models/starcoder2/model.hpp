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
class Starcoder2Mlp final : public layers::FeedForwardLayer {
public:
    Starcoder2Mlp(layers::Activation act, std::size_t hidden_size, std::size_t intermediate_size,
                  QuantMethodHandle c_fc, QuantMethodHandle c_proj);

    std::vector<tensor::Tensor> trainable_vars() const override { return {}; }
    void finish_training() override {}
    std::size_t trainable_param_count() const override { return 0; }
    tensor::Tensor gating_output() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::vector<QuantMethodHandle*> quantizable_layers() override { return {&c_fc_, &c_proj_}; }
    std::unique_ptr<FeedForwardLayer> clone_boxed() const override { return std::make_unique<Starcoder2Mlp>(*this); }
    std::vector<std::size_t> params() const override { return sizes_; }
    layers::Activation activation() const override { return act_; }
    bool is_moe_layer() const override { return false; }
    // Entry 0 is added to c_fc, entry 1 to c_proj; an absent entry keeps the layer shared.
    std::unique_ptr<FeedForwardLayer> with_added_deltas(
        const std::vector<std::optional<tensor::Tensor>>& deltas) const override;
    std::pair<tensor::DType, tensor::Device> dtype_device() const override { return c_fc_->dtype_and_device(); }

    const QuantMethodHandle& c_fc() const { return c_fc_; }
    const QuantMethodHandle& c_proj() const { return c_proj_; }

private:
    layers::Activation act_;
    std::vector<std::size_t> sizes_;
    QuantMethodHandle c_fc_, c_proj_;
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

class Starcoder2Model final : public DecoderModel {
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

    std::optional<std::size_t> sliding_window;
    std::vector<DecoderBlock> layers;
    layers::LayerNorm norm;
    DecoderEnds ends;  // its RMS norm is unused: the model ends on `norm`
};

// Reads config.json's text first: a reader error is returned before any weight is read.
std::unique_ptr<Starcoder2Model> starcoder2_model_new(std::string_view config_text, const ShardedWeights& weights,
                                                      LoadingMetadata context, AttentionImplementation attention);
std::unique_ptr<Starcoder2Model> starcoder2_model_new(const Config& config, const ShardedWeights& weights,
                                                      LoadingMetadata context, AttentionImplementation attention);

}  // namespace velto_nimbrel_core::models::starcoder2
