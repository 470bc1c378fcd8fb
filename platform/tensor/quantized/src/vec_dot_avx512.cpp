// AVX-512 dot products, compiled for that target only inside this file and
// chosen at run time.

#include "platform/tensor/quantized/src/kernels.hpp"

namespace tensor::qdetail {

VecDot vec_dot_avx512(GgmlDType) { return nullptr; }

}  // namespace tensor::qdetail
