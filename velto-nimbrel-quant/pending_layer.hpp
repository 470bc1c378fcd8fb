#pragma once
// A layer whose in-situ quantisation runs on the ISQ pool: the first
// operation waits for the job's result and every operation is then passed
// to the quantised layer.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "platform/runtime/channel.hpp"

#include <exception>
#include <mutex>
#include <variant>

namespace velto_nimbrel_quant {

// What a job sends: the quantised layer, or what it failed with.
using IsqJobResult = std::variant<QuantMethodHandle, std::exception_ptr>;

class PendingIsqLayer final : public QuantMethod {
public:
    explicit PendingIsqLayer(runtime::OneshotReceiver<IsqJobResult> receiver);

    // The quantised layer, waiting for the job if it has not delivered yet.
    // The job's error is given once; later calls fail with "PendingIsqLayer
    // is in an invalid transitional state".
    QuantMethodHandle resolve() const;
    // "Pending", "Ready" or "Taken".
    std::string_view state_name() const;

    std::string debug_string() const override;
    std::string_view name() const override { return "pending-isq"; }
    bool uqff_serde_supported() const override;
    UqffBytes serialize() const override;
    UqffBytes serialize_with_bias(std::optional<tensor::Tensor> bias) const override;
    tensor::Tensor dequantize_weight() const override;
    tensor::Tensor forward_with_act_cast(const tensor::Tensor& x) const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    tensor::Tensor gather_forward_with_act_cast(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    tensor::Tensor gather_forward(const tensor::Tensor& x, const tensor::Tensor& indices) const override;
    std::optional<tensor::DType> quantized_act_dtype() const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<WeightBias> unquantized_weight_bias() const override;
    void begin_stats_tracking() override;
    tensor::Tensor end_stats_tracking() override;
    std::optional<ParallelLayerKind> parallel_kind() const override;

private:
    struct Taken {};
    using State = std::variant<runtime::OneshotReceiver<IsqJobResult>, QuantMethodHandle, Taken>;
    mutable std::mutex mutex_;
    mutable State state_;
};

}  // namespace velto_nimbrel_quant
