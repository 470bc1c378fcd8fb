#pragma once
// FP8 checkpoints with one scale per tensor: the F8E4M3 weight is
// dequantised once at load and kept in the bias's dtype (BF16 without one).

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

namespace velto_nimbrel_quant {

class PerTensorFP8Linear final : public QuantMethod {
public:
    static QuantMethodHandle load(std::size_t in_dim, std::size_t out_dim, bool bias, ShardedWeights weights);

    const tensor::Tensor& weight() const { return weight_; }
    const std::optional<tensor::Tensor>& activation_scale() const { return activation_scale_; }
    const std::optional<tensor::Tensor>& bias() const { return bias_; }
    tensor::DType dequant_dtype() const { return dequant_dtype_; }

    std::string debug_string() const override;
    std::string_view name() const override { return "pertensor-fp8-linear"; }
    bool uqff_serde_supported() const override { return true; }
    // Written as an unquantised record of the dequantised weight.
    UqffBytes serialize() const override;
    tensor::Tensor dequantize_weight() const override { return weight_; }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;

private:
    friend QuantMethodHandle per_tensor_fp8_dequantize(PerTensorFp8Params params);
    PerTensorFP8Linear() = default;
    tensor::Tensor weight_;
    tensor::Tensor weight_scale_inv_;
    std::optional<tensor::Tensor> activation_scale_;
    std::optional<tensor::Tensor> bias_;
    tensor::DType dequant_dtype_ = tensor::DType::BF16;
};

// The layer with weight = F32(weight) * scale in the dequantisation dtype;
// the weight must be F8E4M3.
QuantMethodHandle per_tensor_fp8_dequantize(PerTensorFp8Params params);

}  // namespace velto_nimbrel_quant
