#pragma once
// Tensor operations of the models that the tensor library does not have.

#include "platform/tensor/tensor.hpp"

#include <cstddef>

namespace velto_nimbrel_core::ops {

// Each index along `dim` repeated `repeats` times in a row: [a, b] with 2
// gives [a, a, b, b]. Floating-point tensors; negative dims count from the end.
tensor::Tensor repeat_interleave(const tensor::Tensor& x, std::size_t repeats, int dim);

}  // namespace velto_nimbrel_core::ops
