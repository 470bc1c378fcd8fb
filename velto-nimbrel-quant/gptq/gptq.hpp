#pragma once
// GPTQ and AWQ checkpoints. This processor build has no GPTQ kernels: packed
// layers are read and checked, then refused with "GPTQ is only supported on
// CUDA."; plain layers in such checkpoints load unquantised.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

namespace velto_nimbrel_quant {

class GptqLayer final : public QuantMethod {
public:
    static QuantMethodHandle load(std::size_t in_dim, std::size_t out_dim, const QuantizationConfig& config,
                                  ShardedWeights weights);
    // Always fails in this build.
    static QuantMethodHandle create(GptqParams params);

    std::string debug_string() const override { return "GptqLayer"; }
    std::string_view name() const override { return "gptq"; }
    tensor::Tensor dequantize_weight() const override;
    tensor::Tensor forward_with_act_cast(const tensor::Tensor& x) const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    tensor::Tensor gather_forward_with_act_cast(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    std::optional<tensor::DType> quantized_act_dtype() const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;

private:
    GptqLayer() = default;
};

}  // namespace velto_nimbrel_quant
