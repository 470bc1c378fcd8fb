#pragma once
// The layer of a plain float weight [out, in] (or an expert stack
// [experts, out, in]) and an optional bias [out].

#include "velto-nimbrel-quant/imatrix.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"

#include "platform/tensor/quantized/ggml_dtype.hpp"

#include <mutex>
#include <span>
#include <optional>

namespace velto_nimbrel_quant {

class UnquantLinear final : public QuantMethod {
public:
    explicit UnquantLinear(UnquantizedParams params);
    UnquantLinear(tensor::Tensor w, std::optional<tensor::Tensor> b) : UnquantLinear(UnquantizedParams{std::move(w), std::move(b)}) {}
    static QuantMethodHandle create(tensor::Tensor w, std::optional<tensor::Tensor> b = std::nullopt);

    const tensor::Tensor& weight() const { return w_; }
    const std::optional<tensor::Tensor>& bias() const { return b_; }

    std::string debug_string() const override;
    std::string_view name() const override { return "unquant-linear"; }
    bool uqff_serde_supported() const override { return true; }
    UqffBytes serialize() const override;
    UqffBytes serialize_with_bias(std::optional<tensor::Tensor> bias) const override;
    tensor::Tensor dequantize_weight() const override { return w_; }
    tensor::Tensor forward_with_act_cast(const tensor::Tensor& x) const override { return forward(x); }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    tensor::Tensor gather_forward_with_act_cast(const tensor::Tensor& x, const tensor::Tensor& indices) const override {
        return gather_forward(x, indices);
    }
    // w [E, N, K]; x [T, 1, K] with indices [T, k] gives [T, k, N]; x
    // [B, S, 1, 1, K] with indices [B, S, k] gives [B, S, k, N]. No bias.
    tensor::Tensor gather_forward(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<WeightBias> unquantized_weight_bias() const override { return WeightBias{w_, b_}; }
    void begin_stats_tracking() override;
    tensor::Tensor end_stats_tracking() override;

    // Reads the unquantised UQFF record (with its bias, or the bias apart).
    static QuantMethodHandle deserialize(std::span<const std::uint8_t> data, const tensor::Device& device,
                                         const QuantizeOntoGuard& guard);
    static std::pair<QuantMethodHandle, std::optional<tensor::Tensor>> deserialize_with_external_bias(
        std::span<const std::uint8_t> data, const tensor::Device& device, const QuantizeOntoGuard& guard);

private:
    UnquantLinear(tensor::Tensor w, std::optional<tensor::Tensor> b, std::optional<ImatrixLayerStats> stats);
    tensor::Tensor w_;
    std::optional<tensor::Tensor> b_;
    std::optional<ImatrixLayerStats> stats_;
};

// The block type an ISQ target quantises a weight of `cols` columns to: the
// target's own, its 32-value fallback for a K type, or none (the tensor is
// kept as F32).
std::optional<tensor::GgmlDType> effective_ggml_type(IsqType target, std::size_t cols);

}  // namespace velto_nimbrel_quant
