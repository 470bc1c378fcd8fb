#include "velto-nimbrel-core/speech_models/dia/codec.hpp"

#include "platform/tensor/elementwise.hpp"

namespace velto_nimbrel_core::speech_models::dia {

tensor::Tensor SnakeActivation::forward(const tensor::Tensor& x) const {
    using namespace tensor;
    const Tensor s = sqr(sin(mul(alpha, x)));
    return add(x, mul(recip(add(alpha, 1e-9)), s));
}

tensor::Tensor CodecConv1d::forward(const tensor::Tensor& x) const {
    return transposed ? tensor::conv_transpose1d(x, weight, bias, params) : tensor::conv1d(x, weight, bias, params);
}

tensor::Tensor CodecResidualUnit::forward(const tensor::Tensor& x) const {
    const tensor::Tensor y = conv2.forward(snake2.forward(conv1.forward(snake1.forward(x))));
    const auto l_in = static_cast<std::ptrdiff_t>(x.dim(-1));
    const auto l_out = static_cast<std::ptrdiff_t>(y.dim(-1));
    const std::ptrdiff_t pad = (l_in - l_out) / 2;
    // A difference of one reaches the addition, which refuses the shapes.
    if (pad == 0) return tensor::add(y, x);
    // An output longer than x: the window does not fit, and narrow says so.
    const std::size_t start = pad > 0 ? static_cast<std::size_t>(pad) : 0;
    return tensor::add(y, x.narrow(-1, start, static_cast<std::size_t>(l_out)));
}

tensor::Tensor CodecDecoderBlock::forward(const tensor::Tensor& x) const {
    tensor::Tensor y = conv_tr.forward(snake.forward(x));
    for (const auto& unit : res) y = unit.forward(y);
    return y;
}

}  // namespace velto_nimbrel_core::speech_models::dia
