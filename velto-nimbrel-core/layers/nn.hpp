#pragma once
// The forwards of the shared layers: RMS norms, activations and their
// gated product, average pooling, the two-frame patch convolution, and the
// clamp that keeps hidden states inside the F16 range.

#include "velto-nimbrel-core/layers/activation.hpp"

#include "platform/tensor/nn.hpp"
#include "platform/tensor/quantized/qtensor.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>

namespace velto_nimbrel_core::layers {

struct RmsNorm {
    tensor::Tensor weight;
    double eps = 0;
};
// The Gemma-family norm: the stored scale plus one, added once here.
struct PlusOneRmsNorm {
    tensor::Tensor weight;
    tensor::Tensor weight_plus_one;
    double eps = 0;

    static PlusOneRmsNorm from_weight(tensor::Tensor weight, double eps);
    RmsNorm norm() const { return {weight_plus_one, eps}; }
};
// A norm without a learned scale: ones of `size`.
RmsNorm unit_rms_norm(std::size_t size, double eps, tensor::DType dtype, const tensor::Device& device);
// The dequantised scale of a GGUF model; eps widened to 64 bits.
RmsNorm rms_norm_from_qtensor(const tensor::QTensor& weight, float eps);
// Over the last axis of x (any layout), eps narrowed to F32.
tensor::Tensor rms_norm_forward(const RmsNorm& norm, const tensor::Tensor& x);

// The element-wise value of the activation (Swiglu halves the last axis).
tensor::Tensor activation_forward(const Activation& act, const tensor::Tensor& x);
// act(a) · b.
tensor::Tensor activation_mul(const tensor::Tensor& a, const tensor::Tensor& b, const Activation& act);

struct AveragePool2d {
    std::size_t kernel_size = 1;
    std::size_t stride = 1;
};
// x [n, c, h, w]; a kernel larger than the input is refused.
tensor::Tensor pool2d(const AveragePool2d& pool, const tensor::Tensor& x);

// x clamped to ± (the dtype's largest value - 1000), 1000 less again when x
// holds +inf.
tensor::Tensor clamp_for_f16(const tensor::Tensor& x);

// A 3-D patch convolution over two frames as two 2-D convolutions.
struct TemporalConv3d {
    tensor::Tensor kernel0, kernel1;  // contiguous [out, in / groups, kh, kw]
    tensor::Conv2dParams params;

    // From a 5-D kernel [out, in / groups, kt >= 2, kh, kw]; only slices 0 and 1 are kept.
    static TemporalConv3d from_weight(const tensor::Tensor& weight, std::size_t padding, std::size_t stride,
                                      std::size_t dilation, std::size_t groups);
    // x [batch, in, frames >= 2, h, w] -> [batch, out, 1, h', w'].
    tensor::Tensor forward(const tensor::Tensor& x) const;
    // The 5-D kernel rebuilt from the two halves.
    tensor::Tensor weight() const;
};

}  // namespace velto_nimbrel_core::layers
