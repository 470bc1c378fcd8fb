#pragma once
// A projection of a quantised adapter model: the GGUF/GGML weight as its base
// layer and, when the projection is an adapter target, its LoRA adapters.
//
//   std::size_t count = 0;
//   QLoraLinear q = QLoraLinear::create(content.tensor("blk.0.attn_q.weight", cpu), entries, weights,
//                                       ordering, "model.layers.0.self_attn.q_proj", count, std::nullopt);
//   Tensor y = q.lora_forward(x, scalings, 1.0, std::nullopt);

#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::xlora {

struct LoraAdapter {
    tensor::Tensor a;  // [rank, in]
    tensor::Tensor b;  // [out, rank]
    double scale = 1.0;
};

// alpha / r, or 1 for a rank of 0. The readers sit at ".../lora_A[.key]" and ".../lora_B[.key]".
LoraAdapter load_lora_adapter(const velto_nimbrel_quant::ShardedWeights& a_vb,
                              const velto_nimbrel_quant::ShardedWeights& b_vb, std::size_t r, double alpha,
                              std::size_t in_features, std::size_t out_features);

class QLoraLinear {
public:
    static constexpr std::size_t kNoLayer = std::numeric_limits<std::size_t>::max();

    // `lora_count` grows by one when the projection receives adapters.
    static QLoraLinear create(tensor::QTensor base, const LoraEntries& lora_config,
                              const velto_nimbrel_quant::ShardedWeights& adapter_weights,
                              const lora::Ordering& ordering, const std::string& prefix, std::size_t& lora_count,
                              const std::optional<PreloadAdapters>& preload_adapters);

    // Over a dense base layer of a plain-weight model: an empty adapter list gives the plain layer.
    static QLoraLinear create_dense(velto_nimbrel_quant::QuantMethodHandle base, std::size_t in_features,
                                    std::size_t out_features, const LoraEntries& lora_config,
                                    const velto_nimbrel_quant::ShardedWeights& adapter_weights,
                                    const lora::Ordering& ordering, const std::string& prefix,
                                    std::size_t& lora_count, const std::optional<PreloadAdapters>& preload_adapters);

    // The base output plus the active adapters, each weighted by this layer's
    // slice of `scalings` [batch, seq, layers, adapters] and `global_scaling_weight`.
    // A merged or adapter-free layer, and a scaling pass of value 0, give the base output.
    tensor::Tensor lora_forward(const tensor::Tensor& x, const std::optional<tensor::Tensor>& scalings,
                                double global_scaling_weight, std::optional<double> is_scaling_pass) const;

    // scale_i · B_i · A_i, [out, in].
    tensor::Tensor adapter_delta_weight(std::size_t i) const;
    // Folds the active adapters into the base weight (an adapter-free layer is left alone).
    void merge_adapters();

    bool has_adapters() const { return !adapters_.empty(); }
    bool merged() const { return merged_; }
    std::size_t layer_index() const { return layer_index_; }
    std::size_t active_adapters() const { return active_.size(); }
    const velto_nimbrel_quant::QuantMethodHandle& base() const { return base_; }
    velto_nimbrel_quant::QuantMethodHandle& base_layer() { return base_; }

private:
    void attach(std::size_t in_features, std::size_t out_features, const LoraEntries& lora_config,
                const velto_nimbrel_quant::ShardedWeights& adapter_weights, const lora::Ordering& ordering,
                const std::string& prefix, std::size_t& lora_count,
                const std::optional<PreloadAdapters>& preload_adapters, bool empty_is_plain);

    velto_nimbrel_quant::QuantMethodHandle base_;
    std::vector<LoraAdapter> active_;
    std::map<std::string, LoraAdapter> adapters_;  // active and preloaded, by name
    // The active adapters joined: A rows [sum r, in], scaled B columns [out, sum r], and the
    // adapter of every A row.
    tensor::Tensor a_cat_, b_cat_, row_adapter_;
    std::size_t layer_index_ = kNoLayer;
    bool merged_ = false;
};

}  // namespace velto_nimbrel_core::xlora
