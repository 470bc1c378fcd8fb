// Custom operations: device routing and the default refusals.

#include "platform/tensor/custom_op.hpp"

#include "platform/tensor/src/internal.hpp"

namespace tensor {
namespace {

[[noreturn]] void no_cuda(const std::string& name) { throw_no_device_implementation(name, Device::cuda(0)); }
[[noreturn]] void no_metal(const std::string& name) { throw_no_device_implementation(name, Device::metal(0)); }
[[noreturn]] void no_backward(const std::string& name) { base::fail("backward is not supported for {}", name); }

Tensor wrap(CustomOutput out, const Device& device, const std::string& name) {
    if (!out.storage) base::panicf("custom operation {} returned no storage", name);
    if (out.shape.elem_count() > out.storage->elem_count())
        base::panicf("custom operation {} returned {} elements for shape {}", name, out.storage->elem_count(),
                     out.shape.to_string());
    (void)device;
    return Tensor(std::move(out.storage), Layout(out.shape));
}

void require_defined(const Tensor& t, const std::string& name) {
    if (!t.defined()) base::panicf("undefined tensor passed to {}", name);
}

}  // namespace

CustomOutput CustomOp1::cuda_forward(const Storage&, const Layout&) const { no_cuda(name()); }
CustomOutput CustomOp1::metal_forward(const Storage&, const Layout&) const { no_metal(name()); }
Tensor CustomOp1::backward(const Tensor&, const Tensor&, const Tensor&) const { no_backward(name()); }

CustomOutput CustomOp2::cuda_forward(const Storage&, const Layout&, const Storage&, const Layout&) const {
    no_cuda(name());
}
CustomOutput CustomOp2::metal_forward(const Storage&, const Layout&, const Storage&, const Layout&) const {
    no_metal(name());
}
Tensor CustomOp2::backward(const Tensor&, const Tensor&, const Tensor&, const Tensor&) const { no_backward(name()); }

CustomOutput CustomOp3::cuda_forward(const Storage&, const Layout&, const Storage&, const Layout&, const Storage&,
                                     const Layout&) const {
    no_cuda(name());
}
CustomOutput CustomOp3::metal_forward(const Storage&, const Layout&, const Storage&, const Layout&, const Storage&,
                                      const Layout&) const {
    no_metal(name());
}
Tensor CustomOp3::backward(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&) const {
    no_backward(name());
}

Tensor apply_op1(const Tensor& x, const CustomOp1& op) {
    const std::string name = op.name();
    require_defined(x, name);
    const Device& d = x.device();
    if (d.is_cuda()) return wrap(op.cuda_forward(x.storage(), x.layout()), d, name);
    if (d.is_metal()) return wrap(op.metal_forward(x.storage(), x.layout()), d, name);
    return wrap(op.cpu_forward(x.storage(), x.layout()), d, name);
}

Tensor apply_op2(const Tensor& a, const Tensor& b, const CustomOp2& op) {
    const std::string name = op.name();
    require_defined(a, name);
    require_defined(b, name);
    detail::require_same_device(name, a, b);
    const Device& d = a.device();
    if (d.is_cuda()) return wrap(op.cuda_forward(a.storage(), a.layout(), b.storage(), b.layout()), d, name);
    if (d.is_metal()) return wrap(op.metal_forward(a.storage(), a.layout(), b.storage(), b.layout()), d, name);
    return wrap(op.cpu_forward(a.storage(), a.layout(), b.storage(), b.layout()), d, name);
}

Tensor apply_op3(const Tensor& a, const Tensor& b, const Tensor& c, const CustomOp3& op) {
    const std::string name = op.name();
    require_defined(a, name);
    require_defined(b, name);
    require_defined(c, name);
    detail::require_same_device(name, a, b);
    detail::require_same_device(name, a, c);
    const Device& d = a.device();
    if (d.is_cuda())
        return wrap(op.cuda_forward(a.storage(), a.layout(), b.storage(), b.layout(), c.storage(), c.layout()), d, name);
    if (d.is_metal())
        return wrap(op.metal_forward(a.storage(), a.layout(), b.storage(), b.layout(), c.storage(), c.layout()), d,
                    name);
    return wrap(op.cpu_forward(a.storage(), a.layout(), b.storage(), b.layout(), c.storage(), c.layout()), d, name);
}

}  // namespace tensor
