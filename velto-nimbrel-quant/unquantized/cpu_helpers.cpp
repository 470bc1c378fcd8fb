#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Tensor;

Tensor matmul_cpu_f16(const Tensor& a, const Tensor& b) {
    if (!a.device().is_cpu()) return tensor::matmul(a, b);
    // Operands carry half precision; the sum is formed and kept in F32, so
    // scores beyond the half-precision range stay finite.
    auto half = [](const Tensor& t) { return t.to_dtype(DType::F16).to_dtype(DType::F32); };
    return tensor::matmul(half(a), half(b)).to_dtype(a.dtype());
}

Tensor matmul_affine_mul(const Tensor& a, const Tensor& b, double factor) {
    return tensor::affine(matmul_cpu_f16(a, b), factor, 0.0);
}

namespace {
Tensor bias_f32(const std::optional<Tensor>& b) { return b ? b->to_dtype(DType::F32) : Tensor(); }
Tensor opt(const std::optional<Tensor>& b) { return b ? *b : Tensor(); }
}  // namespace

Tensor conv_forward_cpu_f32(const Conv1dLayer& conv, const Tensor& x) {
    if (!x.device().is_cpu()) return tensor::conv1d(x, conv.weight, opt(conv.bias), conv.params);
    const DType dtype = x.dtype();
    return tensor::conv1d(x.to_dtype(DType::F32), conv.weight.to_dtype(DType::F32), bias_f32(conv.bias), conv.params)
        .to_dtype(dtype);
}

Tensor conv2d_forward_cpu_f32(const Conv2dLayer& conv, const Tensor& x) {
    if (!x.device().is_cpu()) return tensor::conv2d(x, conv.weight, opt(conv.bias), conv.params);
    const DType dtype = x.dtype();
    return tensor::conv2d(x.to_dtype(DType::F32), conv.weight.to_dtype(DType::F32), bias_f32(conv.bias), conv.params)
        .to_dtype(dtype);
}

const CublasLtHandle* cublaslt_for_device(const tensor::Device&) { return nullptr; }

}  // namespace velto_nimbrel_quant
