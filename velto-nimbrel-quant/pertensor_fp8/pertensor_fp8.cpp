#include "velto-nimbrel-quant/pertensor_fp8/pertensor_fp8.hpp"

#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Tensor;

QuantMethodHandle per_tensor_fp8_dequantize(PerTensorFp8Params p) {
    if (p.weight.dtype() != DType::F8E4M3)
        base::fail("Input tensor must be F8E4M3, got {}", tensor::dtype_name(p.weight.dtype()));
    const Tensor w = (p.weight.to_dtype(DType::F32) * p.weight_scale_inv.to_dtype(DType::F32)).to_dtype(p.dequant_dtype);
    std::shared_ptr<PerTensorFP8Linear> layer(new PerTensorFP8Linear);
    layer->weight_ = w;
    layer->weight_scale_inv_ = std::move(p.weight_scale_inv);
    layer->activation_scale_ = std::move(p.activation_scale);
    layer->bias_ = std::move(p.bias);
    layer->dequant_dtype_ = p.dequant_dtype;
    return layer;
}

QuantMethodHandle PerTensorFP8Linear::load(std::size_t in_dim, std::size_t out_dim, bool bias, ShardedWeights vb) {
    const bool has_weight = vb.contains_tensor("weight");
    if (has_weight && !vb.contains_tensor("weight_scale_inv"))
        return quantized_linear_b(in_dim, out_dim, bias, std::nullopt, std::move(vb));
    if (!has_weight) return std::make_shared<DummyLayer>();
    const ShardSpec whole;
    PerTensorFp8Params p;
    p.weight = vb.get_sharded_2d(out_dim, in_dim, "weight", whole, DType::F8E4M3);
    p.weight_scale_inv = vb.get_sharded_0d("weight_scale_inv", whole, DType::F32);
    if (vb.contains_tensor("activation_scale")) p.activation_scale = vb.get_sharded_0d("activation_scale", whole, DType::F32);
    if (bias && vb.contains_tensor("bias")) p.bias = vb.get_sharded_1d(out_dim, "bias", whole, vb.dtype());
    p.dequant_dtype = p.bias ? p.bias->dtype() : DType::BF16;
    return per_tensor_fp8_dequantize(std::move(p));
}

std::string PerTensorFP8Linear::debug_string() const {
    return fmt::format(
        "PerTensorFP8Linear {{ weight: {}, weight_scale_inv: {}, activation_scale: {}, bias: {}, dequant_dtype: {} }}",
        debug_tensor(weight_), debug_tensor(weight_scale_inv_), debug_tensor(activation_scale_), debug_tensor(bias_),
        tensor::dtype_name(dequant_dtype_));
}

UqffBytes PerTensorFP8Linear::serialize() const { return UnquantLinear(weight_, bias_).serialize(); }

Tensor PerTensorFP8Linear::forward(const Tensor& x) const { return UnquantLinear(weight_, bias_).forward(x); }

std::pair<DType, tensor::Device> PerTensorFP8Linear::dtype_and_device() const {
    return {weight_.dtype(), weight_.device()};
}

QuantMethodHandle PerTensorFP8Linear::add_delta_w(const Tensor& delta) const {
    return UnquantLinear(weight_, bias_).add_delta_w(delta);
}

QuantMethodHandle PerTensorFP8Linear::apply_isq(QuantMethodHandle /*self*/, std::optional<IsqType> dtype,
                                                const tensor::Device& device, IsqCounter& n_quantized,
                                                std::optional<std::vector<float>> imatrix_weight,
                                                QuantizeOntoGuard guard) const {
    auto unquant = UnquantLinear::create(weight_, bias_);
    return unquant->apply_isq(unquant, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
}

}  // namespace velto_nimbrel_quant
