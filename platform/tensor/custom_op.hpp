#pragma once
// Operations defined outside the library: a name and a processor forward over
// raw storage and layout. Forwards for other devices and the backward refuse
// by default with the library's messages built from the name.
//
//   struct Double final : CustomOp1 {
//       std::string name() const override { return "double"; }
//       CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
//           if (s.dtype() != DType::F32) throw_unsupported_dtype(name(), s.dtype());
//           auto out = Storage::allocate(DType::F32, l.elem_count());
//           ... read s.as<float>() + l.start_offset() with l.strides() ...
//           return {out, l.shape()};
//       }
//   };
//   Tensor y = apply_op1(x, Double{});

#include "platform/tensor/tensor.hpp"

#include <memory>
#include <string>

namespace tensor {

struct CustomOutput {
    std::shared_ptr<Storage> storage;
    Shape shape;  // contiguous over the storage from offset 0
};

class CustomOp1 {
public:
    virtual ~CustomOp1() = default;
    virtual std::string name() const = 0;
    virtual CustomOutput cpu_forward(const Storage& s1, const Layout& l1) const = 0;
    virtual CustomOutput cuda_forward(const Storage& s1, const Layout& l1) const;
    virtual CustomOutput metal_forward(const Storage& s1, const Layout& l1) const;
    virtual Tensor backward(const Tensor& arg, const Tensor& result, const Tensor& grad) const;
};

class CustomOp2 {
public:
    virtual ~CustomOp2() = default;
    virtual std::string name() const = 0;
    virtual CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2,
                                     const Layout& l2) const = 0;
    virtual CustomOutput cuda_forward(const Storage& s1, const Layout& l1, const Storage& s2,
                                      const Layout& l2) const;
    virtual CustomOutput metal_forward(const Storage& s1, const Layout& l1, const Storage& s2,
                                       const Layout& l2) const;
    virtual Tensor backward(const Tensor& arg1, const Tensor& arg2, const Tensor& result,
                            const Tensor& grad) const;
};

class CustomOp3 {
public:
    virtual ~CustomOp3() = default;
    virtual std::string name() const = 0;
    virtual CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2,
                                     const Storage& s3, const Layout& l3) const = 0;
    virtual CustomOutput cuda_forward(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2,
                                      const Storage& s3, const Layout& l3) const;
    virtual CustomOutput metal_forward(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2,
                                       const Storage& s3, const Layout& l3) const;
    virtual Tensor backward(const Tensor& arg1, const Tensor& arg2, const Tensor& arg3, const Tensor& result,
                            const Tensor& grad) const;
};

// All inputs must be on one device; the forward of that device kind runs.
Tensor apply_op1(const Tensor& x, const CustomOp1& op);
Tensor apply_op2(const Tensor& a, const Tensor& b, const CustomOp2& op);
Tensor apply_op3(const Tensor& a, const Tensor& b, const Tensor& c, const CustomOp3& op);

}  // namespace tensor
