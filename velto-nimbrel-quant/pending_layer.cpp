#include "velto-nimbrel-quant/pending_layer.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

using tensor::Tensor;

PendingIsqLayer::PendingIsqLayer(runtime::OneshotReceiver<IsqJobResult> receiver) : state_(std::move(receiver)) {}

QuantMethodHandle PendingIsqLayer::resolve() const {
    std::lock_guard lock(mutex_);
    if (auto* ready = std::get_if<QuantMethodHandle>(&state_)) return *ready;
    if (std::holds_alternative<Taken>(state_)) base::fail("PendingIsqLayer is in an invalid transitional state");
    auto receiver = std::move(std::get<runtime::OneshotReceiver<IsqJobResult>>(state_));
    state_ = Taken{};
    std::optional<IsqJobResult> result = receiver.recv();
    if (!result) base::fail("ISQ channel error: receiving on a closed channel");
    if (auto* error = std::get_if<std::exception_ptr>(&*result)) std::rethrow_exception(*error);
    state_ = std::get<QuantMethodHandle>(*result);
    return std::get<QuantMethodHandle>(state_);
}

std::string_view PendingIsqLayer::state_name() const {
    std::lock_guard lock(mutex_);
    switch (state_.index()) {
    case 0: return "Pending";
    case 1: return "Ready";
    default: return "Taken";
    }
}

std::string PendingIsqLayer::debug_string() const { return fmt::format("PendingIsqLayer({})", state_name()); }

bool PendingIsqLayer::uqff_serde_supported() const {
    QuantMethodHandle l;
    try {
        l = resolve();
    } catch (const base::Error&) {
        return false;
    }
    return l->uqff_serde_supported();
}

UqffBytes PendingIsqLayer::serialize() const { return resolve()->serialize(); }
UqffBytes PendingIsqLayer::serialize_with_bias(std::optional<Tensor> bias) const {
    return resolve()->serialize_with_bias(std::move(bias));
}
Tensor PendingIsqLayer::dequantize_weight() const { return resolve()->dequantize_weight(); }
Tensor PendingIsqLayer::forward_with_act_cast(const Tensor& x) const { return resolve()->forward_with_act_cast(x); }
Tensor PendingIsqLayer::forward(const Tensor& x) const { return resolve()->forward(x); }
Tensor PendingIsqLayer::gather_forward_with_act_cast(const Tensor& x, const Tensor& indices) const {
    return resolve()->gather_forward_with_act_cast(x, indices);
}
Tensor PendingIsqLayer::gather_forward(const Tensor& x, const Tensor& indices) const {
    return resolve()->gather_forward(x, indices);
}

std::optional<tensor::DType> PendingIsqLayer::quantized_act_dtype() const {
    QuantMethodHandle l;
    try {
        l = resolve();
    } catch (const base::Error&) {
        return std::nullopt;
    }
    return l->quantized_act_dtype();
}

std::pair<tensor::DType, tensor::Device> PendingIsqLayer::dtype_and_device() const {
    QuantMethodHandle l;
    try {
        l = resolve();
    } catch (const base::Error&) {
        base::panic("PendingIsqLayer failed to resolve for dtype_and_device");
    }
    return l->dtype_and_device();
}

QuantMethodHandle PendingIsqLayer::add_delta_w(const Tensor& delta) const { return resolve()->add_delta_w(delta); }

QuantMethodHandle PendingIsqLayer::apply_isq(QuantMethodHandle /*self*/, std::optional<IsqType> dtype,
                                             const tensor::Device& device, IsqCounter& n_quantized,
                                             std::optional<std::vector<float>> imatrix_weight,
                                             QuantizeOntoGuard guard) const {
    QuantMethodHandle inner = resolve();
    return inner->apply_isq(inner, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
}

std::optional<WeightBias> PendingIsqLayer::unquantized_weight_bias() const {
    QuantMethodHandle l;
    try {
        l = resolve();
    } catch (const base::Error&) {
        return std::nullopt;
    }
    return l->unquantized_weight_bias();
}

void PendingIsqLayer::begin_stats_tracking() { refuse_stats_tracking("PendingIsqLayer"); }
Tensor PendingIsqLayer::end_stats_tracking() { refuse_stats_tracking("PendingIsqLayer"); }

std::optional<ParallelLayerKind> PendingIsqLayer::parallel_kind() const {
    QuantMethodHandle l;
    try {
        l = resolve();
    } catch (const base::Error&) {
        return std::nullopt;
    }
    return l->parallel_kind();
}

}  // namespace velto_nimbrel_quant
