#pragma once
// The library's error messages, for operations and custom operations alike.
// Each throws base::Error.

#include "platform/tensor/tensor.hpp"

#include <string_view>

namespace tensor {

// "shape mismatch in add, lhs: [2, 3], rhs: [4]"
[[noreturn]] void throw_shape_mismatch(std::string_view op, const Shape& lhs, const Shape& rhs);
// "dtype mismatch in add, lhs: F32, rhs: F16"
[[noreturn]] void throw_dtype_mismatch(std::string_view op, DType lhs, DType rhs);
// "unsupported dtype U8 for op exp"
[[noreturn]] void throw_unsupported_dtype(std::string_view op, DType dtype);
// "unexpected rank, expected: 3, got: 2 ([2, 3])"
[[noreturn]] void throw_rank_mismatch(std::size_t expected, const Shape& got);
// "no cuda implementation for <op>" / "no metal implementation for <op>"
[[noreturn]] void throw_no_device_implementation(std::string_view op, const Device& device);
// "device mismatch in add, lhs: cpu, rhs: cuda:0"
[[noreturn]] void throw_device_mismatch(std::string_view op, const Device& lhs, const Device& rhs);

}  // namespace tensor
