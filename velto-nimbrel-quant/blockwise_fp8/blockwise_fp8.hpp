#pragma once
// FP8 checkpoints quantised blockwise: an F8E4M3 weight with one F32 inverse
// scale per block of weight_block_size = [rows, cols] elements. Each use
// dequantises the whole weight.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <vector>

namespace velto_nimbrel_quant {

class BlockwiseFP8Linear final : public QuantMethod {
public:
    BlockwiseFP8Linear(tensor::Tensor weight, tensor::Tensor weight_scale_inv, std::optional<tensor::Tensor> bias,
                       tensor::DType dequant_dtype, std::vector<std::size_t> weight_block_size);

    // A placeholder without "weight", an unquantised layer without
    // "weight_scale_inv", else the blockwise layer.
    static QuantMethodHandle load(std::size_t in_dim, std::size_t out_dim, const QuantizationConfig& config, bool bias,
                                  const ShardSpec& spec, ShardedWeights weights);

    std::string debug_string() const override;
    std::string_view name() const override { return "blockwise-fp8-linear"; }
    tensor::Tensor dequantize_weight() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    // x (T, K), (T, 1, K) or (T, k, K) with indices (T, k): (T, k, N).
    tensor::Tensor gather_forward(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;

private:
    tensor::Tensor weight_;
    tensor::Tensor weight_scale_inv_;
    std::optional<tensor::Tensor> bias_;
    tensor::DType dequant_dtype_;
    std::vector<std::size_t> weight_block_size_;
};

// The dense weight [rows, cols] of an F8E4M3 weight and its F32 scale grid:
// every element decoded and multiplied by its block's scale, in `out`
// (F16, BF16 or F32).
tensor::Tensor fp8_blockwise_dequantize(const tensor::Tensor& weight, const tensor::Tensor& scale_inv,
                                        const std::vector<std::size_t>& weight_block_size, tensor::DType out);

}  // namespace velto_nimbrel_quant
