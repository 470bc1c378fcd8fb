#include "velto-nimbrel-quant/quant_method.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

using tensor::Tensor;

std::string_view parallel_layer_kind_name(ParallelLayerKind k) {
    switch (k) {
    case ParallelLayerKind::Column: return "Column";
    case ParallelLayerKind::Row: return "Row";
    case ParallelLayerKind::Replicated: return "Replicated";
    }
    return "";
}

void refuse_gather_forward(std::string_view name) {
    base::fail("{} does not support `gather_forward`. Please raise an issue.", name);
}

void refuse_stats_tracking(std::string_view name) { base::fail("`{}` does not support tracking stats.", name); }

UqffBytes QuantMethod::serialize() const { base::fail("`QuantizedSerde::serialize` is not supported."); }

UqffBytes QuantMethod::serialize_with_bias(std::optional<Tensor>) const {
    base::fail("`QuantizedSerde::serialize_with_bias` is not supported.");
}

namespace {

template <typename F>
Tensor with_act_cast(const QuantMethod& layer, const Tensor& x, F&& run) {
    const std::optional<tensor::DType> act = layer.quantized_act_dtype();
    if (!act) return run(x);
    const tensor::DType original = x.dtype();
    return run(x.to_dtype(*act)).to_dtype(original);
}

}  // namespace

Tensor QuantMethod::forward_with_act_cast(const Tensor& x) const {
    return with_act_cast(*this, x, [&](const Tensor& v) { return forward(v); });
}

Tensor QuantMethod::gather_forward_with_act_cast(const Tensor& x, const Tensor& indices) const {
    return with_act_cast(*this, x, [&](const Tensor& v) { return gather_forward(v, indices); });
}

Tensor QuantMethod::gather_forward(const Tensor&, const Tensor&) const { refuse_gather_forward(name()); }

void QuantMethod::begin_stats_tracking() { refuse_stats_tracking(name()); }

Tensor QuantMethod::end_stats_tracking() { refuse_stats_tracking(name()); }

namespace {
[[noreturn]] void dummy_in_forward() { base::fail("DummyLayer should not ever be present in forward pass!"); }
}  // namespace

Tensor DummyLayer::dequantize_weight() const { base::fail("DummyLayer cannot be dequantized!"); }
Tensor DummyLayer::forward_with_act_cast(const Tensor&) const { dummy_in_forward(); }
Tensor DummyLayer::forward(const Tensor&) const { dummy_in_forward(); }
std::pair<tensor::DType, tensor::Device> DummyLayer::dtype_and_device() const {
    return {tensor::DType::F32, tensor::Device::cpu()};
}
QuantMethodHandle DummyLayer::add_delta_w(const Tensor&) const { dummy_in_forward(); }

QuantMethodHandle DummyLayer::apply_isq(QuantMethodHandle self, std::optional<IsqType>, const tensor::Device&,
                                        IsqCounter&, std::optional<std::vector<float>>, QuantizeOntoGuard) const {
    return self;
}

std::string debug_tensor(const std::optional<Tensor>& t) {
    if (!t || !t->defined()) return "None";
    return fmt::format("Tensor[{}; {}, {}]", t->shape().to_string(), tensor::dtype_name(t->dtype()),
                       t->device().to_string());
}

}  // namespace velto_nimbrel_quant
