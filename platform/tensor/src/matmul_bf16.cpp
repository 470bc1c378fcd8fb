// BF16 matrix products on the processor's BF16 instructions.

#include "platform/tensor/src/internal.hpp"
#include "platform/tensor/src/matmul_internal.hpp"

namespace tensor::detail {

Tensor matmul_bf16_native(const MatmulPlan&) { return Tensor(); }

}  // namespace tensor::detail
