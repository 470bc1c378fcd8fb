#pragma once
// Building blocks of the audio codec's decoder: the Snake activation, the
// residual unit and the upsampling decoder block. Tensors are
// (batch, channels, time).

#include "platform/tensor/nn.hpp"
#include "platform/tensor/tensor.hpp"

#include <array>

namespace velto_nimbrel_core::speech_models::dia {

// x + 1 / (alpha + 1e-9) * sin(alpha * x)^2, alpha (1, channels, 1).
struct SnakeActivation {
    tensor::Tensor alpha;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

// A 1-D convolution with its weights and settings; `transposed` for the
// upsampling one (weight laid out (in, out, kernel)).
struct CodecConv1d {
    tensor::Tensor weight;
    tensor::Tensor bias;
    tensor::Conv1dParams params;
    bool transposed = false;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct CodecResidualUnit {
    SnakeActivation snake1;
    SnakeActivation snake2;
    CodecConv1d conv1;
    CodecConv1d conv2;
    // The convolutions' output plus x, x cut to its centre when it is longer.
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

struct CodecDecoderBlock {
    SnakeActivation snake;
    CodecConv1d conv_tr;
    std::array<CodecResidualUnit, 3> res;
    tensor::Tensor forward(const tensor::Tensor& x) const;
};

}  // namespace velto_nimbrel_core::speech_models::dia
