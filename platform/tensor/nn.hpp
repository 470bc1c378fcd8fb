#pragma once
// Neural-network kernels. Floating-point inputs; 16-bit inputs compute in F32.

#include "platform/tensor/tensor.hpp"

#include <array>
#include <optional>

namespace tensor {

Tensor softmax_last_dim(const Tensor& x);
Tensor log_softmax_last_dim(const Tensor& x);
// Over any axis (moved last internally).
Tensor softmax(const Tensor& x, int dim);

// x / sqrt(mean(x^2) + eps) * weight over the last axis; weight [last].
Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps);
// (x - mean) / sqrt(var + eps) * weight + bias over the last axis; weight and
// bias [last], either may be undefined (no scaling, no shift).
Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
// x [n, c, ...] normalised over groups of c / groups channels; weight and
// bias [c] or undefined.
Tensor group_norm(const Tensor& x, std::size_t groups, const Tensor& weight, const Tensor& bias, float eps);
// Inference batch norm over axis 1 with running statistics [c].
Tensor batch_norm(const Tensor& x, const Tensor& running_mean, const Tensor& running_var,
                  const Tensor& weight, const Tensor& bias, float eps);

// Rotary embedding of x [b, h, t, d] over tables cos, sin of [t, d/2] or
// [b, t, d/2]: half-split pairs (i, i + d/2) ("rotary-emb") or interleaved
// pairs (2i, 2i + 1) ("rotary-emb-int").
Tensor rope(const Tensor& x, const Tensor& cos, const Tensor& sin);
Tensor rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin);
// The same over x [b, t, h, d].
Tensor rope_thd(const Tensor& x, const Tensor& cos, const Tensor& sin);

struct Conv1dParams {
    std::size_t stride = 1;
    std::size_t padding = 0;
    std::size_t dilation = 1;
    std::size_t groups = 1;
    std::size_t output_padding = 0;  // transposed convolution only
};
struct Conv2dParams {
    std::array<std::size_t, 2> stride{1, 1};
    std::array<std::size_t, 2> padding{0, 0};
    std::array<std::size_t, 2> dilation{1, 1};
    std::size_t groups = 1;
    std::array<std::size_t, 2> output_padding{0, 0};  // transposed convolution only
};
// x [n, cin, l], w [cout, cin / groups, k], bias [cout] or undefined.
Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv1dParams& p = {});
// x [n, cin, h, w], w [cout, cin / groups, kh, kw].
Tensor conv2d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv2dParams& p = {});
// w [cin, cout / groups, k] as torch lays it out.
Tensor conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv1dParams& p = {});
Tensor conv_transpose2d(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv2dParams& p = {});

// x [n, c, h, w]; windows that do not fit are dropped, as in torch.
Tensor avg_pool2d(const Tensor& x, std::array<std::size_t, 2> kernel, std::array<std::size_t, 2> stride);
Tensor max_pool2d(const Tensor& x, std::array<std::size_t, 2> kernel, std::array<std::size_t, 2> stride);
// x [n, c, h, w] to [n, c, out_h, out_w].
Tensor upsample_nearest2d(const Tensor& x, std::size_t out_h, std::size_t out_w);
Tensor upsample_bilinear2d(const Tensor& x, std::size_t out_h, std::size_t out_w, bool align_corners);

// Pads axis `dim` with `left` and `right` zeros or copies of the edge values.
Tensor pad_with_zeros(const Tensor& x, int dim, std::size_t left, std::size_t right);
Tensor pad_with_same(const Tensor& x, int dim, std::size_t left, std::size_t right);

}  // namespace tensor
