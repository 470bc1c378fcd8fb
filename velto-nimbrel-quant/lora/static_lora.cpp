#include "velto-nimbrel-quant/lora/static_lora.hpp"

#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"
#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Tensor;

namespace {
thread_local std::vector<StaticLoraAdapter> t_static_loras;

std::string join_dots(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '.';
        out += parts[i];
    }
    return out;
}
}  // namespace

void push_static_lora(StaticLoraAdapter adapter) { t_static_loras.push_back(std::move(adapter)); }
std::vector<StaticLoraAdapter> current_static_loras() { return t_static_loras; }
void clear_static_loras() { t_static_loras.clear(); }

bool lora_targets_layer(const std::set<std::string>& target_modules, std::string_view layer_name) {
    for (const std::string& t : target_modules) {
        if (t.empty()) continue;
        if (layer_name == t) return true;
        if (layer_name.size() > t.size() && layer_name.substr(layer_name.size() - t.size()) == t &&
            layer_name[layer_name.size() - t.size() - 1] == '.')
            return true;
    }
    return false;
}

Tensor add_lora_delta(const Tensor& weight, const Tensor& a, const Tensor& b, std::uint64_t r, double alpha) {
    const double scale = r == 0 ? 1.0 : alpha / static_cast<double>(r);
    const Tensor prod = a.device().is_cpu() ? tensor::matmul(b.to_dtype(DType::F32), a.to_dtype(DType::F32))
                                            : tensor::matmul(b, a);
    const Tensor delta = tensor::affine(prod, scale, 0.0).to_dtype(a.dtype());
    if (delta.shape() != weight.shape()) tensor::throw_shape_mismatch("add", weight.shape(), delta.shape());
    return weight + delta;
}

Tensor merge_static_loras(const std::vector<std::string>& prefix, Tensor weight, std::size_t in_dim,
                          std::size_t out_dim, const ShardSpec& spec) {
    const std::vector<StaticLoraAdapter> loras = current_static_loras();
    if (loras.empty()) return weight;
    const std::string name = join_dots(prefix);
    for (const StaticLoraAdapter& l : loras) {
        if (!lora_targets_layer(l.config.target_modules, name)) continue;
        const ShardedWeights nested = l.weights.push_prefix("base_model.model").push_prefix(name);
        const ShardedWeights vb = nested.contains_tensor("lora_A.weight") ? nested : l.weights.push_prefix(name);
        const std::size_t r = l.config.r;
        const Tensor a = vb.get_sharded_2d(r, in_dim, "lora_A.weight", spec, vb.dtype());
        const Tensor b = vb.get_sharded_2d(out_dim, r, "lora_B.weight", spec, vb.dtype());
        weight = add_lora_delta(weight, a, b, r, l.config.lora_alpha);
    }
    return weight;
}

QuantMethodHandle linear_no_bias_static_lora(std::size_t in_dim, std::size_t out_dim,
                                             std::map<std::string, StaticLoraConfig> adapters, ShardedWeights vb) {
    if (!vb.contains_tensor("base_layer.weight")) return std::make_shared<DummyLayer>();
    Tensor w = vb.get_sharded_2d(out_dim, in_dim, "base_layer.weight", ShardSpec{}, vb.dtype());
    const std::string name = join_dots(vb.prefix());
    for (const auto& [adapter, cfg] : adapters) {
        if (!Pattern(cfg.layer).search(name)) continue;
        const Tensor a = vb.get_sharded_2d(cfg.r, in_dim, "lora_A." + adapter + ".weight", ShardSpec{}, vb.dtype());
        const Tensor b = vb.get_sharded_2d(out_dim, cfg.r, "lora_B." + adapter + ".weight", ShardSpec{}, vb.dtype());
        w = add_lora_delta(w, a, b, cfg.r, cfg.lora_alpha);
    }
    return UnquantLinear::create(std::move(w));
}

}  // namespace velto_nimbrel_quant
