// The product of a linear layer with a weight of any GGML type.

#include "platform/tensor/quantized/linear.hpp"

#include "platform/tensor/quantized/src/products.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/errors.hpp"

namespace tensor {

Tensor linear(const Tensor& x, const QTensor& w, const Tensor& bias) {
    if (!x.defined() || !w.defined()) base::panic("undefined tensor passed to linear");
    if (!is_quantized(w.dtype())) return linear(x, qdetail::float_weight(w), bias);
    if (!x.device().is_cpu()) throw_no_device_implementation("linear", x.device());
    if (!w.device().is_cpu()) throw_no_device_implementation("linear", w.device());
    const DType xd = x.dtype();
    if (xd != DType::F32 && xd != DType::BF16 && xd != DType::F16) throw_unsupported_dtype("linear", xd);
    if (w.rank() != 2 || x.rank() == 0 || x.dims().back() != w.dims()[1]) throw_shape_mismatch("linear", x.shape(), w.shape());
    if (bias.defined()) {
        if (!bias.device().is_cpu()) throw_no_device_implementation("linear", bias.device());
        if (bias.rank() != 1 || bias.dims()[0] != w.dims()[0]) throw_shape_mismatch("linear", w.shape(), bias.shape());
    }
    Tensor out = qdetail::quantized_product(x, w, runtime::parallel_pool());
    if (bias.defined()) out = add(out, bias.to_dtype(DType::F32));
    return out.to_dtype(xd);
}

}  // namespace tensor
