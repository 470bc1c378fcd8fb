#include "velto-nimbrel-quant/distributed/layers.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_quant {

using tensor::Tensor;

Tensor SumAllReduce::sum_all_reduce(const Tensor& x) const {
    if (!dummy) base::fail("No valid SumAllReduce implementation available");
    return x;
}

void ParallelWrapper::begin_stats_tracking() {
    // Tracking changes the inner layer, so no one else may hold it.
    if (inner_.use_count() != 1) base::fail("Failed to get &mut to weight");
    inner_->begin_stats_tracking();
}

namespace {

std::optional<Tensor> bias_for(const std::optional<Tensor>& bias, const QuantMethod& layer) {
    if (!bias) return std::nullopt;
    const auto [dtype, device] = layer.dtype_and_device();
    return bias->to_device(device).to_dtype(dtype);
}

std::string debug_with_bias(std::string_view record, const QuantMethod& inner, const std::optional<Tensor>& bias,
                            std::string_view extra) {
    return fmt::format("{} {{ weight: {}, bias: {}{} }}", record, inner.debug_string(), debug_tensor(bias), extra);
}

}  // namespace

std::string RowParallelLayer::debug_string() const {
    return debug_with_bias("RowParallelLayer", *inner_, bias_,
                           all_reduce_.dummy ? ", all_reduce: SumAllReduce { dummy: Some(SumAllReduce) }"
                                             : ", all_reduce: SumAllReduce { dummy: None }");
}

Tensor RowParallelLayer::forward(const Tensor& x) const {
    Tensor y = all_reduce_.sum_all_reduce(inner_->forward(x).contiguous());
    // Added once, after the sum, however many devices contributed.
    if (bias_) y = y + *bias_;
    return y;
}

QuantMethodHandle RowParallelLayer::add_delta_w(const Tensor& delta) const {
    return std::make_shared<RowParallelLayer>(inner_->add_delta_w(delta), bias_, all_reduce_);
}

QuantMethodHandle RowParallelLayer::apply_isq(QuantMethodHandle, std::optional<IsqType> dtype,
                                              const tensor::Device& device, IsqCounter& n_quantized,
                                              std::optional<std::vector<float>> imatrix_weight,
                                              QuantizeOntoGuard guard) const {
    QuantMethodHandle inner = inner_;
    QuantMethodHandle q = inner->apply_isq(inner, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
    std::optional<Tensor> bias = bias_for(bias_, *q);
    return std::make_shared<RowParallelLayer>(std::move(q), std::move(bias), all_reduce_);
}

std::string ColumnParallelLayer::debug_string() const { return debug_with_bias("ColumnParallelLayer", *inner_, bias_, ""); }

Tensor ColumnParallelLayer::forward(const Tensor& x) const {
    Tensor y = inner_->forward(x);
    if (bias_) y = y + *bias_;
    return y;
}

QuantMethodHandle ColumnParallelLayer::add_delta_w(const Tensor& delta) const {
    return std::make_shared<ColumnParallelLayer>(inner_->add_delta_w(delta), bias_);
}

QuantMethodHandle ColumnParallelLayer::apply_isq(QuantMethodHandle, std::optional<IsqType> dtype,
                                                 const tensor::Device& device, IsqCounter& n_quantized,
                                                 std::optional<std::vector<float>> imatrix_weight,
                                                 QuantizeOntoGuard guard) const {
    QuantMethodHandle inner = inner_;
    QuantMethodHandle q = inner->apply_isq(inner, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
    std::optional<Tensor> bias = bias_for(bias_, *q);
    return std::make_shared<ColumnParallelLayer>(std::move(q), std::move(bias));
}

QuantMethodHandle ReplicatedLayer::apply_isq(QuantMethodHandle, std::optional<IsqType> dtype,
                                             const tensor::Device& device, IsqCounter& n_quantized,
                                             std::optional<std::vector<float>> imatrix_weight,
                                             QuantizeOntoGuard guard) const {
    QuantMethodHandle inner = inner_;
    return inner->apply_isq(inner, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
}

}  // namespace velto_nimbrel_quant
