#include "velto-nimbrel-core/vision_models/gemma4/relative_shift.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/nn.hpp"

#include <string>

namespace velto_nimbrel_core::vision_models::gemma4 {

using tensor::Shape;
using tensor::Tensor;

Tensor relative_shift(const Tensor& x, std::size_t b, std::size_t n, std::size_t u, std::size_t w, std::size_t c,
                      std::size_t f) {
    if (f > c + 1)
        throw base::Error("relative shift: " + std::to_string(f) + " positions do not fit a window of " +
                          std::to_string(c));
    // Padding each row to c + 1 and reading the rows back c wide moves row r
    // right by r.
    const Tensor padded = tensor::pad_with_zeros(x.contiguous(), 4, 0, c + 1 - f);
    return padded.reshape(Shape{b, n, u, w * (c + 1)}).narrow(3, 0, w * c).contiguous().reshape(Shape{b, n, u, w, c});
}

}  // namespace velto_nimbrel_core::vision_models::gemma4
