#pragma once
// The layer of a GGML block-quantised weight (GGUF models, and in-situ
// quantisation to a GGML type). Products run in F32 on the block kernels.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace velto_nimbrel_quant {

class GgufMatMul final : public QuantMethod {
public:
    // A float block type (F32, F16, BF16) is dequantised to an F32 weight; so
    // is every weight when the library's dequantise switches are on.
    explicit GgufMatMul(GgufParams params);
    static QuantMethodHandle create(std::shared_ptr<const tensor::QTensor> q, std::optional<tensor::Tensor> b = std::nullopt);
    static QuantMethodHandle create(tensor::QTensor q, std::optional<tensor::Tensor> b = std::nullopt);

    // The quantised weight, when the layer holds one.
    const tensor::QTensor* qweight() const;
    const std::optional<tensor::Tensor>& bias() const { return b_; }

    std::string debug_string() const override;
    std::string_view name() const override { return "gguf"; }
    bool uqff_serde_supported() const override { return true; }
    UqffBytes serialize() const override;
    UqffBytes serialize_with_bias(std::optional<tensor::Tensor> bias) const override;
    // F32, by way of half precision.
    tensor::Tensor dequantize_weight() const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    tensor::Tensor gather_forward(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    std::optional<tensor::DType> quantized_act_dtype() const override { return tensor::DType::F32; }
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;

    static QuantMethodHandle deserialize(std::span<const std::uint8_t> data, const tensor::Device& device,
                                         const QuantizeOntoGuard& guard);
    static std::pair<QuantMethodHandle, std::optional<tensor::Tensor>> deserialize_with_external_bias(
        std::span<const std::uint8_t> data, const tensor::Device& device, const QuantizeOntoGuard& guard);

    // The target type a record of this kind holds, read from its header
    // only; F32, F16 and BF16 records fail with "Expected valid GGML ISQ type.".
    static IsqType read_uqff_isq_type(std::span<const std::uint8_t> data);

private:
    struct F16Weight {
        tensor::Tensor t;
    };
    using Weight = std::variant<std::shared_ptr<const tensor::QTensor>, tensor::Tensor, F16Weight>;
    GgufMatMul(Weight w, std::optional<tensor::Tensor> b) : w_(std::move(w)), b_(std::move(b)) {}
    tensor::Tensor float_weight() const;
    Weight w_;
    std::optional<tensor::Tensor> b_;
};

// The cast-aware forwards of several layers over one input, in order: one
// grouped product (tensor::linear_group) when every layer is a GgufMatMul
// over a block-quantised weight, else each layer's own.
std::vector<tensor::Tensor> forward_group_with_act_cast(std::span<const QuantMethod* const> layers,
                                                        const tensor::Tensor& x);

// The ISQ type of a quantised block type; F32, F16 and BF16 fail with
// "Expected valid GGML ISQ type.".
IsqType isq_type_from_ggml(tensor::GgmlDType t);
// The block type of one of the twelve GGML targets; others fail with the
// same message.
tensor::GgmlDType ggml_type_from_isq(IsqType t);

}  // namespace velto_nimbrel_quant

namespace velto_nimbrel_quant {

// The in-situ quantisation of a float weight to a GGML target: the target's
// block type or its fallback (counted), or F32 blocks with a once-only
// warning when the columns fit neither. Quantises on the processor, then
// places the blocks on `device` under the guard.
std::shared_ptr<const tensor::QTensor> isq_quantize_ggml(const tensor::Tensor& w, IsqType target,
                                                         IsqCounter& n_quantized,
                                                         const std::optional<std::vector<float>>& imatrix,
                                                         const tensor::Device& device, const QuantizeOntoGuard& guard);

}  // namespace velto_nimbrel_quant
