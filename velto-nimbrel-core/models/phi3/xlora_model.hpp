#pragma once
// The Phi-3 text model with LoRA or X-LoRA adapters on its fused projections,
// from a safetensors checkpoint whose reader also holds the adapter and
// classifier tensors. With an X-LoRA configuration each step is the two-pass
// adapter step; without one (and no preloaded adapters) the block adapters
// are merged at load.
//
//   auto m = xlora_phi3_new(config, weights, adapters, LoadingMetadata{});
//   Tensor logits = m->adapter_scaled_forward(ids, ids, {0}, {0}, false, std::nullopt, {{n - 1, 1}}, {}, {}, {});

#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/qwen2/decoder_frame.hpp"
#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-core/xlora/classifier.hpp"
#include "velto-nimbrel-core/xlora/qlora_linear.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::models::phi3 {

struct XLoraPhi3Layer {
    xlora::QLoraLinear qkv_proj, o_proj, gate_up_proj, down_proj;
    layers::RmsNorm input_layernorm, post_attention_layernorm;
    std::shared_ptr<const layers::PhiRotaryEmbedding> rotary;
    std::size_t num_heads = 0, num_kv_heads = 0, head_dim = 0, intermediate_size = 0;
    attention::AttentionParams params;
    layers::Activation act;
};

class XLoraPhi3Model final : public TextModel {
public:
    bool has_adapter_scalings() const override { return true; }
    tensor::Tensor adapter_scaled_forward(const tensor::Tensor& input_ids, const tensor::Tensor& input_ids_full,
                                          const std::vector<std::size_t>& seqlen_offsets,
                                          const std::vector<std::size_t>& seqlen_offsets_full, bool full_sequence_mode,
                                          const std::optional<NonGranularState>& non_granular_state,
                                          std::vector<std::pair<std::size_t, std::size_t>> context_lens,
                                          std::vector<std::size_t> position_ids, const FlashParams& flash_params,
                                          const FlashParams& flash_params_full) override;
    tensor::Device device() const override { return device_; }
    kv_cache::ModelCache& cache() override { return *cache_; }
    std::size_t max_seq_len() const override { return max_seq_len_; }
    const ModelShape& shape_summary() const override { return shape; }
    std::shared_ptr<const paged_attention::ShapeSummary> shared_shape_summary() const override {
        return std::make_shared<const ModelShape>(shape);
    }

    std::vector<XLoraPhi3Layer> layers;
    layers::Embedding embed_tokens;
    layers::RmsNorm norm;
    xlora::QLoraLinear lm_head;
    std::optional<xlora::XLoraClassifier> classifier;
    std::optional<std::size_t> sliding_window;
    std::unique_ptr<kv_cache::ModelCache> cache_;
    std::unique_ptr<DeviceMapper> mapper;
    tensor::Device device_;
    tensor::DType dtype = tensor::DType::F32;
    std::size_t max_seq_len_ = 0;
    ModelShape shape{ModelShapeRecord{}};
};

std::unique_ptr<XLoraPhi3Model> xlora_phi3_new(const Config& config, const ShardedWeights& weights,
                                               const xlora::AdapterWeights& adapters, LoadingMetadata context);

}  // namespace velto_nimbrel_core::models::phi3
