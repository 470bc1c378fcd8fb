#include "velto-nimbrel-quant/gptq/gptq.hpp"

#include "velto-nimbrel-quant/linear.hpp"
#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Tensor;

QuantMethodHandle GptqLayer::load(std::size_t in_dim, std::size_t out_dim, const QuantizationConfig& config,
                                  ShardedWeights vb) {
    if (config.kind != QuantizationConfig::Kind::GptqAwq) base::fail("Unexpected quantization config.");
    if (vb.contains_tensor("weight")) return quantized_linear_no_bias(in_dim, out_dim, std::nullopt, std::move(vb));
    const bool awq = config.is_awq;
    for (const char* name : {"qweight", "qzeros", "scales"})
        if (!vb.contains_tensor(name)) return std::make_shared<DummyLayer>();
    if (!awq && !vb.contains_tensor("g_idx")) return std::make_shared<DummyLayer>();
    if (config.bits == 0 || config.bits > 32) base::fail("Unexpected bits for GPTQ: {}", config.bits);
    if (config.group_size == 0) base::fail("Unexpected group size for GPTQ: {}", config.group_size);
    const std::size_t p = 32 / config.bits;
    const ShardSpec whole;
    GptqParams params;
    params.q_weight = awq ? vb.get_sharded_2d(in_dim, out_dim / p, "qweight", whole, DType::I32)
                          : vb.get_sharded_2d(in_dim / p, out_dim, "qweight", whole, DType::I32);
    const std::size_t g = in_dim / config.group_size;
    params.q_zeros = vb.get_sharded_2d(g, out_dim / p, "qzeros", whole, DType::I32);
    if (!awq) params.g_idx = vb.get_sharded_1d(in_dim, "g_idx", whole, DType::I32);
    params.scales = vb.get_sharded_2d(g, out_dim, "scales", whole, DType::F16);
    if (vb.contains_tensor("bias")) params.bias = vb.get_sharded_1d(out_dim, "bias", whole, DType::F16);
    params.bits = static_cast<std::int32_t>(config.bits);
    params.is_awq = awq;
    return create(std::move(params));
}

QuantMethodHandle GptqLayer::create(GptqParams) { base::fail("GPTQ is only supported on CUDA."); }

namespace {
[[noreturn]] void not_implemented() { base::panic("not yet implemented"); }
}  // namespace

Tensor GptqLayer::dequantize_weight() const { not_implemented(); }
Tensor GptqLayer::forward_with_act_cast(const Tensor&) const { not_implemented(); }
Tensor GptqLayer::forward(const Tensor&) const { not_implemented(); }
Tensor GptqLayer::gather_forward_with_act_cast(const Tensor&, const Tensor&) const { not_implemented(); }
std::optional<DType> GptqLayer::quantized_act_dtype() const { not_implemented(); }
std::pair<DType, tensor::Device> GptqLayer::dtype_and_device() const { not_implemented(); }
QuantMethodHandle GptqLayer::add_delta_w(const Tensor&) const { not_implemented(); }
QuantMethodHandle GptqLayer::apply_isq(QuantMethodHandle, std::optional<IsqType>, const tensor::Device&, IsqCounter&,
                                       std::optional<std::vector<float>>, QuantizeOntoGuard) const {
    not_implemented();
}

}  // namespace velto_nimbrel_quant
