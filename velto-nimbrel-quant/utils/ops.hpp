#pragma once
// Custom tensor operations of the quantised layers and the models that use
// them. All run on the processor; on other devices they fail with "no cuda
// implementation for <name>" / "no metal implementation for <name>".

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <optional>

namespace velto_nimbrel_quant {

// Softmax over the last axis of logits [b, h, q, k] (BF16, F16 or F32) where
// each head h has one extra "sink" logit sinks[h] that takes part in the
// normalisation but has no output column. `mask` is added first.
tensor::Tensor softmax_with_sinks(const tensor::Tensor& logits, const tensor::Tensor& sinks,
                                  const std::optional<tensor::Tensor>& mask = std::nullopt);

enum class GluActivation : std::uint32_t { Silu = 0, Gelu = 1, Relu = 2, GeluErf = 3 };
// act(a) * b, a and b of one shape and dtype (BF16, F16, F32).
tensor::Tensor fused_glu(const tensor::Tensor& a, const tensor::Tensor& b, GluActivation activation);

// Element-wise on U8, U32, I16, I32, I64 of one shape, dtype and layout.
tensor::Tensor bitwise_and(const tensor::Tensor& lhs, const tensor::Tensor& rhs);
tensor::Tensor bitwise_or(const tensor::Tensor& lhs, const tensor::Tensor& rhs);
tensor::Tensor bitwise_xor(const tensor::Tensor& lhs, const tensor::Tensor& rhs);
// Each element shifted left by `shift` (saturated to the type, modulo its width).
tensor::Tensor leftshift(const tensor::Tensor& x, std::size_t shift);
// U32 [n, rank]: the coordinates of the n non-zero elements (NaN counts) of
// a contiguous tensor; the tensor library's own nonzero.
tensor::Tensor nonzero(const tensor::Tensor& x);
// BF16, F16 or F32 to F8E4M3.
tensor::Tensor dtype_to_fp8(const tensor::Tensor& x);
// F8E4M3 to `dtype`.
tensor::Tensor fp8_to_dtype(const tensor::Tensor& x, tensor::DType dtype);

// One F8E4M3 byte as single precision (0x7F and 0xFF are NaN).
float f8e4m3_to_f32(std::uint8_t b);

}  // namespace velto_nimbrel_quant
