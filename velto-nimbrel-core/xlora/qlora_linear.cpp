#include "velto-nimbrel-core/xlora/qlora_linear.hpp"

#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/matmul.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace velto_nimbrel_core::xlora {

using tensor::Shape;
using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;

LoraAdapter load_lora_adapter(const ShardedWeights& a_vb, const ShardedWeights& b_vb, std::size_t r, double alpha,
                              std::size_t in_features, std::size_t out_features) {
    if (!a_vb.contains_tensor("weight")) throw base::Error("assertion failed: a_vb.contains_tensor(\"weight\")");
    LoraAdapter out;
    out.a = a_vb.get_sharded_2d(r, in_features, "weight", {}, a_vb.dtype());
    if (!b_vb.contains_tensor("weight")) throw base::Error("assertion failed: b_vb.contains_tensor(\"weight\")");
    out.b = b_vb.get_sharded_2d(out_features, r, "weight", {}, b_vb.dtype());
    out.scale = r == 0 ? 1.0 : alpha / static_cast<double>(r);
    return out;
}

QLoraLinear QLoraLinear::create(tensor::QTensor base, const LoraEntries& lora_config,
                                const ShardedWeights& adapter_weights, const lora::Ordering& ordering,
                                const std::string& prefix, std::size_t& lora_count,
                                const std::optional<PreloadAdapters>& preload_adapters) {
    if (base.rank() < 2) base::fail("The weight of `{}` has {} dimensions, a projection needs 2", prefix, base.rank());
    const std::size_t out_features = base.dims()[0];
    const std::size_t in_features = base.dims()[1];
    QLoraLinear layer;
    layer.base_ = velto_nimbrel_quant::GgufMatMul::create(std::move(base));
    layer.attach(in_features, out_features, lora_config, adapter_weights, ordering, prefix, lora_count,
                 preload_adapters, false);
    return layer;
}

QLoraLinear QLoraLinear::create_dense(velto_nimbrel_quant::QuantMethodHandle base, std::size_t in_features,
                                      std::size_t out_features, const LoraEntries& lora_config,
                                      const ShardedWeights& adapter_weights, const lora::Ordering& ordering,
                                      const std::string& prefix, std::size_t& lora_count,
                                      const std::optional<PreloadAdapters>& preload_adapters) {
    QLoraLinear layer;
    layer.base_ = std::move(base);
    layer.attach(in_features, out_features, lora_config, adapter_weights, ordering, prefix, lora_count,
                 preload_adapters, true);
    return layer;
}

void QLoraLinear::attach(std::size_t in_features, std::size_t out_features, const LoraEntries& lora_config,
                         const ShardedWeights& adapter_weights, const lora::Ordering& ordering,
                         const std::string& prefix, std::size_t& lora_count,
                         const std::optional<PreloadAdapters>& preload_adapters, bool empty_is_plain) {
    for (const auto& entry : lora_config)
        if (entry.second.target_modules != lora_config.front().second.target_modules)
            throw base::Error("Expected all target modules to be the same.");
    QLoraLinear& layer = *this;
    const std::size_t dot = prefix.rfind('.');
    const std::string module = dot == std::string::npos ? prefix : prefix.substr(dot + 1);
    if (lora_config.empty() && empty_is_plain) return;
    if (!lora_config.empty() && !lora_config.front().second.target_modules.count(module)) return;
    if (lora_config.empty() && !preload_adapters)
        base::fail("The adapter model names no adapters for `{}`", prefix);

    const ShardedWeights root = adapter_weights.push_prefix(prefix);
    const ShardedWeights a_root = root.push_prefix("lora_A");
    const ShardedWeights b_root = root.push_prefix("lora_B");
    for (const auto& [names, config] : lora_config) {
        LoraAdapter a = load_lora_adapter(a_root.push_prefix(names.first), b_root.push_prefix(names.first), config.r,
                                          config.lora_alpha, in_features, out_features);
        layer.active_.push_back(a);
        layer.adapters_.insert_or_assign(names.second, std::move(a));
    }
    if (preload_adapters) {
        for (const auto& [name, entry] : *preload_adapters) {
            const ShardedWeights p = entry.first.push_prefix(prefix);
            layer.adapters_.insert_or_assign(
                name, load_lora_adapter(p.push_prefix("lora_A"), p.push_prefix("lora_B"), entry.second.r,
                                        entry.second.lora_alpha, in_features, out_features));
        }
    }
    if (ordering.layers) {
        const auto it = ordering.layers->find(prefix);
        if (it == ordering.layers->end()) base::fail("The adapter ordering has no layer index for `{}`", prefix);
        layer.layer_index_ = it->second;
    } else {
        layer.layer_index_ = 0;
    }

    if (!layer.active_.empty()) {
        std::vector<Tensor> as, bs;
        std::vector<std::uint32_t> rows;
        for (std::size_t i = 0; i < layer.active_.size(); ++i) {
            const LoraAdapter& a = layer.active_[i];
            as.push_back(a.a);
            bs.push_back(tensor::mul(a.b, a.scale));
            rows.insert(rows.end(), a.a.dim(0), static_cast<std::uint32_t>(i));
        }
        layer.a_cat_ = tensor::cat(as, 0).contiguous();
        layer.b_cat_ = tensor::cat(bs, 1).contiguous();
        layer.row_adapter_ = tensor::from_vector(rows, Shape{rows.size()}, layer.a_cat_.device());
    }
    ++lora_count;
}

Tensor QLoraLinear::lora_forward(const Tensor& x, const std::optional<Tensor>& scalings, double global_scaling_weight,
                                 std::optional<double> is_scaling_pass) const {
    Tensor result = base_->forward_with_act_cast(x);
    if (merged_ || active_.empty()) return result;
    if (is_scaling_pass && *is_scaling_pass == 0.0) return result;
    if (a_cat_.dim(0) == 0) return result;
    // (x·Aᵀ) weighted per adapter row, then the scaled B columns: every adapter in two products.
    Tensor inner = tensor::linear(x.to_dtype(a_cat_.dtype()), a_cat_);
    if (scalings) {
        if (scalings->rank() != 4 || layer_index_ >= scalings->dim(2))
            base::fail("The scalings {} have no layer {}", scalings->shape().to_string(), layer_index_);
        const Tensor slice = scalings->narrow(2, layer_index_, 1).squeeze(2);  // [b, s, adapters]
        const Tensor per_row = tensor::index_select(slice.contiguous(), row_adapter_, 2);
        inner = inner * per_row.to_dtype(inner.dtype());
    }
    Tensor delta = tensor::linear(inner, b_cat_);
    if (global_scaling_weight != 1.0) delta = tensor::mul(delta, global_scaling_weight);
    return result + delta.to_dtype(result.dtype());
}

Tensor QLoraLinear::adapter_delta_weight(std::size_t i) const {
    if (i >= active_.size()) base::panic(fmt::format("adapter {} of {}", i, active_.size()));
    const LoraAdapter& a = active_[i];
    return tensor::mul(tensor::matmul(a.b, a.a), a.scale);
}

void QLoraLinear::merge_adapters() {
    if (active_.empty()) return;
    Tensor total = adapter_delta_weight(0);
    for (std::size_t i = 1; i < active_.size(); ++i) total = total + adapter_delta_weight(i);
    base_ = base_->add_delta_w(total);
    merged_ = true;
}

}  // namespace velto_nimbrel_core::xlora
