#pragma once
// Tensor-parallel wrappers around any layer kind. In this single-device build
// the sum all-reduce passes its input through, so each wrapper hands its work
// to the inner layer; the row-parallel layer adds its own bias after the sum.

#include "velto-nimbrel-quant/quant_method.hpp"

#include <optional>

namespace velto_nimbrel_quant {

// The summing reducer; only the pass-through exists in this build.
struct SumAllReduce {
    struct PassThrough {};
    std::optional<PassThrough> dummy = PassThrough{};
    // Fails with "No valid SumAllReduce implementation available" without one.
    tensor::Tensor sum_all_reduce(const tensor::Tensor& x) const;
};

// What the three wrappers share: the inner layer answers for them.
class ParallelWrapper : public QuantMethod {
public:
    explicit ParallelWrapper(QuantMethodHandle inner) : inner_(std::move(inner)) {}
    const QuantMethodHandle& inner() const { return inner_; }

    std::string_view name() const override { return inner_->name(); }
    bool uqff_serde_supported() const override { return inner_->uqff_serde_supported(); }
    tensor::Tensor dequantize_weight() const override { return inner_->dequantize_weight(); }
    std::optional<tensor::DType> quantized_act_dtype() const override { return inner_->quantized_act_dtype(); }
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override { return inner_->dtype_and_device(); }
    std::optional<WeightBias> unquantized_weight_bias() const override { return inner_->unquantized_weight_bias(); }
    // Needs the only handle to the inner layer: "Failed to get &mut to weight" otherwise.
    void begin_stats_tracking() override;
    tensor::Tensor end_stats_tracking() override { return inner_->end_stats_tracking(); }

protected:
    QuantMethodHandle inner_;
};

class RowParallelLayer final : public ParallelWrapper {
public:
    RowParallelLayer(QuantMethodHandle inner, std::optional<tensor::Tensor> bias, SumAllReduce all_reduce = {})
        : ParallelWrapper(std::move(inner)), bias_(std::move(bias)), all_reduce_(all_reduce) {}
    const std::optional<tensor::Tensor>& bias() const { return bias_; }

    std::string debug_string() const override;
    UqffBytes serialize() const override { return inner_->serialize_with_bias(bias_); }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Row; }

private:
    std::optional<tensor::Tensor> bias_;
    SumAllReduce all_reduce_;
};

class ColumnParallelLayer final : public ParallelWrapper {
public:
    ColumnParallelLayer(QuantMethodHandle inner, std::optional<tensor::Tensor> bias)
        : ParallelWrapper(std::move(inner)), bias_(std::move(bias)) {}
    const std::optional<tensor::Tensor>& bias() const { return bias_; }

    std::string debug_string() const override;
    UqffBytes serialize() const override { return inner_->serialize_with_bias(bias_); }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Column; }

private:
    std::optional<tensor::Tensor> bias_;
};

class ReplicatedLayer final : public ParallelWrapper {
public:
    explicit ReplicatedLayer(QuantMethodHandle inner) : ParallelWrapper(std::move(inner)) {}

    std::string debug_string() const override { return "ReplicatedLayer(" + inner_->debug_string() + ")"; }
    UqffBytes serialize() const override { return inner_->serialize(); }
    tensor::Tensor forward(const tensor::Tensor& x) const override { return inner_->forward(x); }
    // The new inner layer, bare.
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override { return inner_->add_delta_w(delta); }
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Replicated; }
};

}  // namespace velto_nimbrel_quant
