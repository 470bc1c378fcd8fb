#include "velto-nimbrel-core/layers/nn.hpp"

#include "velto-nimbrel-quant/utils/ops.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

namespace velto_nimbrel_core::layers {

using tensor::DType;
using tensor::Tensor;

PlusOneRmsNorm PlusOneRmsNorm::from_weight(Tensor weight, double eps) {
    Tensor plus = tensor::affine(weight, 1.0, 1.0);
    return {std::move(weight), std::move(plus), eps};
}

RmsNorm unit_rms_norm(std::size_t size, double eps, DType dtype, const tensor::Device& device) {
    return {tensor::ones({size}, dtype, device), eps};
}

RmsNorm rms_norm_from_qtensor(const tensor::QTensor& weight, float eps) {
    return {weight.dequantize(), static_cast<double>(eps)};
}

Tensor rms_norm_forward(const RmsNorm& norm, const Tensor& x) {
    return tensor::rms_norm(x.contiguous(), norm.weight, static_cast<float>(norm.eps));
}

Tensor activation_forward(const Activation& act, const Tensor& x) {
    using K = Activation::Kind;
    switch (act.kind) {
    case K::Gelu: return tensor::gelu_erf(x);
    case K::NewGelu:
    case K::GeluPytorchTanh: return tensor::gelu(x);
    case K::Relu: return tensor::relu(x);
    case K::Relu2: return tensor::sqr(tensor::relu(x));
    case K::Relu6: return tensor::clamp(x, 0.0, 6.0);
    case K::Silu: return tensor::silu(x);
    case K::Sigmoid: return tensor::sigmoid(x);
    case K::HardSigmoid: return tensor::clamp((x + 3.0) / 6.0, 0.0, 1.0);
    case K::Swiglu: {
        const std::size_t half = x.dim(-1) / 2;
        return tensor::silu(x.narrow(-1, 0, half)) * x.narrow(-1, half, half);
    }
    case K::Swish: return x * tensor::sigmoid(x);
    case K::HardSwish: return x * tensor::clamp((x + 3.0) / 6.0, 0.0, 1.0);
    case K::Elu: {
        const Tensor neg = (tensor::exp(tensor::minimum(x, 0.0)) - 1.0) * act.alpha;
        return tensor::where_cond(tensor::ge(x, 0.0), x, neg);
    }
    case K::LeakyRelu: return tensor::maximum(x, 0.0) + tensor::minimum(x, 0.0) * act.alpha;
    case K::QuickGelu: return x * tensor::sigmoid(x * 1.702);
    }
    base::panic("unknown activation");
}

Tensor activation_mul(const Tensor& a, const Tensor& b, const Activation& act) {
    using K = Activation::Kind;
    using G = velto_nimbrel_quant::GluActivation;
    const DType t = a.dtype();
    const bool fusable_type = (t == DType::BF16 || t == DType::F16 || t == DType::F32) && b.dtype() == t;
    std::optional<G> gate;
    switch (act.kind) {
    case K::Silu:
    case K::Swish: gate = G::Silu; break;
    case K::NewGelu:
    case K::GeluPytorchTanh: gate = G::Gelu; break;
    case K::Relu: gate = G::Relu; break;
    case K::Gelu: gate = G::GeluErf; break;
    default: break;
    }
    if (fusable_type && gate) return velto_nimbrel_quant::fused_glu(a, b, *gate);
    return activation_forward(act, a) * b;
}

Tensor pool2d(const AveragePool2d& pool, const Tensor& x) {
    const auto [n, c, h, w] = x.dims4();
    (void)n;
    (void)c;
    const std::size_t k = pool.kernel_size;
    if (h < k || w < k)
        throw base::Error(fmt::format("kernel-size ({}, {}) is larger than the input size {},{}", k, k, h, w));
    return tensor::avg_pool2d(x, {k, k}, {pool.stride, pool.stride});
}

Tensor clamp_for_f16(const Tensor& x) {
    float limit = 0;
    switch (x.dtype()) {
    case DType::U8: limit = 255.0f - 1000.0f; break;
    case DType::U32: limit = static_cast<float>(std::numeric_limits<std::uint32_t>::max()) - 1000.0f; break;
    case DType::I16: limit = 32767.0f - 1000.0f; break;
    case DType::I32: limit = static_cast<float>(std::numeric_limits<std::int32_t>::max()) - 1000.0f; break;
    case DType::I64: limit = static_cast<float>(std::numeric_limits<std::int64_t>::max()) - 1000.0f; break;
    case DType::BF16: limit = 3.3895314e38f - 1000.0f; break;
    case DType::F16: limit = 65504.0f - 1000.0f; break;
    case DType::F32: limit = std::numeric_limits<float>::max() - 1000.0f; break;
    case DType::F64: limit = std::numeric_limits<float>::infinity(); break;
    case DType::F8E4M3: limit = 448.0f - 1000.0f; break;
    default:
        throw base::Error(fmt::format("dtype {} is not supported with clamp_for_f16", tensor::dtype_name(x.dtype())));
    }
    if (tensor::is_float(x.dtype()) &&
        tensor::sum_all(tensor::eq(x, std::numeric_limits<double>::infinity()).to_dtype(DType::F32)).to_scalar<float>() > 0)
        limit -= 1000.0f;
    // Types whose largest value is below 1000 would get an inverted range;
    // they keep their own full range instead.
    if (limit < 0) return x;
    return tensor::clamp(x, -static_cast<double>(limit), static_cast<double>(limit));
}

TemporalConv3d TemporalConv3d::from_weight(const Tensor& weight, std::size_t padding, std::size_t stride,
                                           std::size_t dilation, std::size_t groups) {
    weight.dims5();
    TemporalConv3d c;
    c.kernel0 = weight.narrow(2, 0, 1).squeeze(2).contiguous();
    c.kernel1 = weight.narrow(2, 1, 1).squeeze(2).contiguous();
    c.params.padding = {padding, padding};
    c.params.stride = {stride, stride};
    c.params.dilation = {dilation, dilation};
    c.params.groups = groups;
    return c;
}

Tensor TemporalConv3d::forward(const Tensor& x) const {
    const DType dtype = x.dtype();
    auto conv = [&](const Tensor& frame, const Tensor& kernel) {
        return tensor::conv2d(frame.to_dtype(DType::F32), kernel.to_dtype(DType::F32), Tensor(), params).to_dtype(dtype);
    };
    const Tensor y0 = conv(x.narrow(2, 0, 1).squeeze(2), kernel0);
    const Tensor y1 = conv(x.narrow(2, 1, 1).squeeze(2), kernel1);
    return (y0 + y1).unsqueeze(2);
}

Tensor TemporalConv3d::weight() const { return tensor::cat({kernel0.unsqueeze(2), kernel1.unsqueeze(2)}, 2); }

}  // namespace velto_nimbrel_core::layers
