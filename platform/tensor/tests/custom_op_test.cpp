// Custom operations: processor forwards over raw storage and layout, and the
// refusals on other devices and for the backward pass.

#include "platform/tensor/tests/reference.hpp"

namespace tensor {
namespace {
using namespace tensor::testing;

// Reads element i (row-major) of a strided F32 layout.
float at(const Storage& s, const Layout& l, std::size_t i) {
    std::size_t off = l.start_offset();
    for (std::size_t d = l.rank(); d-- > 0;) {
        off += (i % l.dims()[d]) * l.strides()[d];
        i /= l.dims()[d];
    }
    return s.as<float>()[off];
}

struct Scale final : CustomOp1 {
    float k = 2;
    std::string name() const override { return "scale"; }
    CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
        if (s.dtype() != DType::F32) throw_unsupported_dtype(name(), s.dtype());
        auto out = Storage::allocate(DType::F32, l.elem_count());
        for (std::size_t i = 0; i < l.elem_count(); ++i) out->mutable_as<float>()[i] = k * at(s, l, i);
        return {out, l.shape()};
    }
};

struct Fma final : CustomOp3 {
    std::string name() const override { return "fma"; }
    CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2,
                             const Storage& s3, const Layout& l3) const override {
        if (!(l1.shape() == l2.shape())) throw_shape_mismatch(name(), l1.shape(), l2.shape());
        auto out = Storage::allocate(DType::F32, l1.elem_count());
        for (std::size_t i = 0; i < l1.elem_count(); ++i)
            out->mutable_as<float>()[i] = at(s1, l1, i) * at(s2, l2, i) + at(s3, l3, i);
        return {out, l1.shape()};
    }
};

struct Bitwise final : CustomOp2 {
    std::string name() const override { return "bitwise"; }
    CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2) const override {
        if (!(l1.shape() == l2.shape())) throw_shape_mismatch("bitwise-op", l1.shape(), l2.shape());
        if (s1.dtype() != s2.dtype()) throw_dtype_mismatch("bitwise-op", s1.dtype(), s2.dtype());
        if (s1.dtype() != DType::U8) throw_unsupported_dtype(name(), s1.dtype());
        auto out = Storage::allocate(DType::U8, l1.elem_count());
        const auto* a = s1.as<std::uint8_t>() + l1.start_offset();
        const auto* b = s2.as<std::uint8_t>() + l2.start_offset();
        for (std::size_t i = 0; i < l1.elem_count(); ++i) out->mutable_as<std::uint8_t>()[i] = a[i] | b[i];
        return {out, l1.shape()};
    }
};

TEST(CustomOps, ProcessorForwardsSeeStorageAndLayout) {
    const Tensor x = from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(host(apply_op1(x.t(), Scale{})), (std::vector<double>{2, 8, 4, 10, 6, 12}));
    EXPECT_EQ(host(apply_op1(x.narrow(1, 1, 2), Scale{})), (std::vector<double>{4, 6, 10, 12}));
    EXPECT_EQ(host(apply_op3(x, x, ones({2, 3}), Fma{})), (std::vector<double>{2, 5, 10, 17, 26, 37}));
    const Tensor a = from_vector<std::uint8_t>({1, 2}, {2}), b = from_vector<std::uint8_t>({4, 2}, {2});
    EXPECT_EQ(apply_op2(a, b, Bitwise{}).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{5, 2}));
    expect_error([&] { apply_op2(a, from_vector<std::uint8_t>({1}, {1}), Bitwise{}); },
                 "shape mismatch in bitwise-op, lhs: [2], rhs: [1]");
    expect_error([&] { apply_op2(a, a.to_dtype(DType::U32), Bitwise{}); }, "dtype mismatch in bitwise-op, lhs: U8, rhs: U32");
    expect_error([&] { apply_op1(x.to_dtype(DType::F16), Scale{}); }, "unsupported dtype F16 for op scale");
}

TEST(CustomOps, OtherDevicesAndBackwardAreRefusedByName) {
    const Tensor host_x = zeros({2});
    const Tensor cuda(Storage::borrow(DType::F32, host_x.raw_data(), 8, host_x.storage_ptr(), Device::cuda(0)),
                      Layout(Shape{2}));
    const Tensor metal(Storage::borrow(DType::F32, host_x.raw_data(), 8, host_x.storage_ptr(), Device::metal(0)),
                       Layout(Shape{2}));
    expect_error([&] { apply_op1(cuda, Scale{}); }, "no cuda implementation for scale");
    expect_error([&] { apply_op1(metal, Scale{}); }, "no metal implementation for scale");
    expect_error([&] { apply_op2(cuda, cuda, Bitwise{}); }, "no cuda implementation for bitwise");
    expect_error([&] { apply_op3(metal, metal, metal, Fma{}); }, "no metal implementation for fma");
    expect_error([&] { apply_op2(host_x, cuda, Bitwise{}); }, "device mismatch in bitwise, lhs: cpu, rhs: cuda:0");
    expect_error([&] { Scale{}.backward(host_x, host_x, host_x); }, "backward is not supported for scale");
    expect_error([&] { Bitwise{}.backward(host_x, host_x, host_x, host_x); }, "backward is not supported for bitwise");
}

}  // namespace
}  // namespace tensor
