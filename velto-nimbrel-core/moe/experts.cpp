#include "velto-nimbrel-core/moe/experts.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"

#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto_nimbrel_core::moe {

using tensor::DType;
using tensor::Tensor;

namespace {

void expect_shape(const tensor::QTensor& t, const tensor::Shape& want, const char* name) {
    if (!(t.shape() == want))
        throw base::Error(fmt::format("expert stack {}: expected shape {}, got {}", name, want.to_string(),
                                      t.shape().to_string()));
}

namespace vq = velto_nimbrel_quant;

// The routing decisions as per-row host lists, checked against the expert count.
struct Routing {
    std::size_t n = 0, k = 0;
    std::vector<float> weights;
    std::vector<std::uint32_t> ids;
};
Routing routing_of(std::size_t tokens, const Tensor& topk_weights, const Tensor& topk_ids, std::size_t experts) {
    topk_weights.dims2();
    const auto [id_rows, k] = topk_ids.dims2();
    if (topk_ids.dtype() != DType::U32) tensor::throw_dtype_mismatch("moe experts ids", DType::U32, topk_ids.dtype());
    if (id_rows != tokens || topk_weights.dim(0) != tokens || topk_weights.dim(1) != k)
        throw base::Error(fmt::format("moe experts: routing {} and {} do not fit {} tokens",
                                      topk_weights.shape().to_string(), topk_ids.shape().to_string(), tokens));
    Routing r{tokens, k, topk_weights.to_dtype(DType::F32).contiguous().to_vec<float>(),
              topk_ids.contiguous().to_vec<std::uint32_t>()};
    // An id past the list would read another expert's (or no) memory.
    for (std::uint32_t id : r.ids)
        if (id >= experts) throw base::Error(fmt::format("expert id {} is out of range for {} experts", id, experts));
    return r;
}

// "gate_proj", "up_proj", "down_proj" under decimal sub-prefixes.
ExpertLayers load_numbered(const MoeExpertsConfig& cfg, const vq::ShardedWeights& vb,
                           const std::optional<vq::QuantizationConfig>& config) {
    ExpertLayers l;
    for (std::size_t e = 0; e < cfg.num_experts; ++e) {
        const auto x = vb.push_prefix_index(e);
        l.gate.push_back(vq::quantized_linear_no_bias(cfg.hidden_size, cfg.moe_intermediate_size, config, x.push_prefix("gate_proj")));
        l.up.push_back(vq::quantized_linear_no_bias(cfg.hidden_size, cfg.moe_intermediate_size, config, x.push_prefix("up_proj")));
        l.down.push_back(vq::quantized_linear_no_bias(cfg.moe_intermediate_size, cfg.hidden_size, config, x.push_prefix("down_proj")));
    }
    return l;
}

// [E, a, b], else [E, b, a] with its two inner axes swapped.
Tensor read_either(const vq::ShardedWeights& vb, std::size_t e, std::size_t a, std::size_t b, std::string_view name) {
    try {
        return vb.get_sharded_3d(e, a, b, name, vq::ShardSpec{}, vb.dtype());
    } catch (const base::Error&) {
        return vb.get_sharded_3d(e, b, a, name, vq::ShardSpec{}, vb.dtype()).transpose(1, 2).contiguous();
    }
}

MoeExperts assemble(const MoeExpertsConfig& cfg, ExpertLayers l, layers::Activation activation) {
    return {activation, std::move(l.gate), std::move(l.up), std::move(l.down), cfg.num_experts, cfg.num_experts_per_tok};
}

}  // namespace

ExpertLayers load_fused_experts_per_expert(const MoeExpertsConfig& cfg, const vq::ShardedWeights& vb) {
    const bool targeted = vq::isq_type_for_layer(vb.push_prefix("gate_up_proj")) ||
                          vq::isq_type_for_layer(vb.push_prefix("down_proj"));
    const vq::ShardedWeights rd = targeted && !vb.device().is_cpu() ? vb.on_cpu() : vb;
    const std::size_t e = cfg.num_experts, h = cfg.hidden_size, i = cfg.moe_intermediate_size;
    const Tensor gate_up = read_either(rd, e, h, 2 * i, "gate_up_proj");
    const Tensor down = read_either(rd, e, i, h, "down_proj");
    ExpertLayers l;
    for (std::size_t x = 0; x < e; ++x) {
        const Tensor gu = gate_up.get(x);
        l.gate.push_back(vq::apply_immediate_isq_to_layer(
            vq::UnquantLinear::create(gu.narrow(1, 0, i).t().contiguous()), vb.push_prefix("gate_up_proj")));
        l.up.push_back(vq::apply_immediate_isq_to_layer(
            vq::UnquantLinear::create(gu.narrow(1, i, i).t().contiguous()), vb.push_prefix("gate_up_proj")));
        l.down.push_back(vq::apply_immediate_isq_to_layer(vq::UnquantLinear::create(down.get(x).t().contiguous()),
                                                          vb.push_prefix("down_proj")));
    }
    return l;
}

MoeExperts MoeExperts::create(const MoeExpertsConfig& cfg, const vq::ShardedWeights& vb, const tensor::Device& device,
                              const std::optional<vq::QuantizationConfig>& config, layers::Activation activation) {
    const auto experts = vb.push_prefix("experts").set_device(device);
    if (experts.contains_tensor("gate_up_proj")) return assemble(cfg, load_fused_experts_per_expert(cfg, experts), activation);
    return assemble(cfg, load_numbered(cfg, experts, config), activation);
}

MoeExperts MoeExperts::create_at_prefix(const MoeExpertsConfig& cfg, const vq::ShardedWeights& vb,
                                        const std::optional<vq::QuantizationConfig>& config,
                                        layers::Activation activation) {
    if (vb.contains_tensor("gate_up_proj")) return assemble(cfg, load_fused_experts_per_expert(cfg, vb), activation);
    return assemble(cfg, load_numbered(cfg, vb, config), activation);
}

std::vector<vq::QuantMethodHandle*> experts_layers_for_isq(MoeExperts& experts) {
    const std::size_t n = std::min({experts.gate.size(), experts.up.size(), experts.down.size()});
    std::vector<vq::QuantMethodHandle*> out;
    for (std::size_t e = 0; e < n; ++e) {
        out.push_back(&experts.gate[e]);
        out.push_back(&experts.up[e]);
        out.push_back(&experts.down[e]);
    }
    return out;
}

Tensor MoeExperts::forward(const Tensor& xs, const Tensor& topk_weights, const Tensor& topk_ids) const {
    const auto [b, s, h] = xs.dims3();
    const Tensor xs2 = xs.reshape({b * s, h});
    const Routing r = routing_of(b * s, topk_weights, topk_ids, gate.size());
    std::vector<std::vector<std::uint32_t>> top_x(gate.size());
    std::vector<std::vector<float>> expert_weights(gate.size());
    for (std::size_t t = 0; t < r.n; ++t)
        for (std::size_t j = 0; j < r.k; ++j) {
            top_x[r.ids[t * r.k + j]].push_back(static_cast<std::uint32_t>(t));
            expert_weights[r.ids[t * r.k + j]].push_back(r.weights[t * r.k + j]);
        }
    Tensor ys = tensor::zeros_like(xs2);
    for (std::size_t e = 0; e < gate.size(); ++e) {
        if (top_x[e].empty()) continue;
        const std::size_t m = top_x[e].size();
        const Tensor idx = tensor::from_vector(top_x[e], {m}, xs.device());
        const Tensor w = tensor::from_vector(expert_weights[e], {m, 1}, xs.device()).to_dtype(xs.dtype());
        const Tensor cur = tensor::index_select(xs2, idx, 0);
        const Tensor a = layers::activation_forward(activation, gate[e]->forward_with_act_cast(cur));
        const Tensor d = down[e]->forward_with_act_cast(a * up[e]->forward_with_act_cast(cur));
        ys = tensor::index_add(ys, idx, d * w, 0);
    }
    return ys.reshape({b, s, h});
}

GgufMoeExperts GgufMoeExperts::create(const MoeExpertsConfig& cfg, tensor::QTensor gate, tensor::QTensor up,
                                      tensor::QTensor down, layers::Activation activation) {
    const std::size_t e = cfg.num_experts, h = cfg.hidden_size, i = cfg.moe_intermediate_size;
    expect_shape(gate, {e, i, h}, "gate");
    expect_shape(up, {e, i, h}, "up");
    expect_shape(down, {e, h, i}, "down");
    return {activation, std::move(gate), std::move(up), std::move(down), cfg.num_experts, cfg.num_experts_per_tok};
}

Tensor GgufMoeExperts::forward(const Tensor& xs, const Tensor& topk_weights, const Tensor& topk_ids) const {
    const auto [b, s, h] = xs.dims3();
    const std::size_t n = b * s;
    const std::size_t k = routing_of(n, topk_weights, topk_ids, num_experts).k;
    const Tensor x = xs.reshape({n, 1, h});
    const Tensor g = tensor::indexed_moe_forward(gate, x, topk_ids);  // [n, k, I]
    const Tensor u = tensor::indexed_moe_forward(up, x, topk_ids);
    const Tensor mid = layers::activation_forward(activation, g) * u;
    const Tensor d = tensor::indexed_moe_forward(down, mid, topk_ids);  // [n, k, H]
    const Tensor w = topk_weights.to_dtype(DType::F32).reshape({n, k, 1});
    return tensor::sum(d * w, {1}).reshape({b, s, h}).to_dtype(xs.dtype());
}

}  // namespace velto_nimbrel_core::moe
