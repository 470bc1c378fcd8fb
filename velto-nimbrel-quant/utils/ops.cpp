#include "velto-nimbrel-quant/utils/ops.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/ops.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Layout;
using tensor::Shape;
using tensor::Storage;
using tensor::Tensor;

float f8e4m3_to_f32(std::uint8_t b) {
    if ((b & 0x7F) == 0x7F) return std::numeric_limits<float>::quiet_NaN();
    const std::uint32_t sign = std::uint32_t(b & 0x80) << 24;
    const std::uint32_t exp = (b >> 3) & 0xF;
    const std::uint32_t man = b & 0x7;
    if (exp != 0) return std::bit_cast<float>(sign | ((std::uint32_t(b & 0x7F) << 20) + 0x3C000000u));
    const float v = static_cast<float>(man) * 0x1p-9f;
    return sign ? -v : v;
}

namespace {

template <typename T>
float widen(T v) {
    if constexpr (std::is_same_v<T, float>) return v;
    else return v.to_float();
}
template <typename T>
T narrow(float v) {
    if constexpr (std::is_same_v<T, float>) return v;
    else return T::from_float(v);
}

constexpr std::size_t kGrain = 4096;

// Softmax with sinks.

class SoftmaxWithSinksOp final : public tensor::CustomOp1 {
public:
    SoftmaxWithSinksOp(Tensor sinks, std::size_t h, std::size_t q, std::size_t k)
        : sinks_(std::move(sinks)), h_(h), q_(q), k_(k) {}
    std::string name() const override { return "softmax-with-sinks"; }

    tensor::CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
        if (!sinks_.device().is_cpu()) base::fail("softmax_with_sinks cpu_fwd: sinks must be on CPU");
        switch (s.dtype()) {
        case DType::F32: return run<float>(s, l);
        case DType::F16: return run<tensor::f16>(s, l);
        case DType::BF16: return run<tensor::bf16>(s, l);
        default: base::fail("softmax_with_sinks: unsupported dtype {}", tensor::dtype_name(s.dtype()));
        }
    }

private:
    template <typename T>
    tensor::CustomOutput run(const Storage& s, const Layout& l) const {
        if (sinks_.dtype() != s.dtype())
            base::fail("unexpected dtype, expected: {}, got: {}", tensor::dtype_name(s.dtype()),
                       tensor::dtype_name(sinks_.dtype()));
        const std::size_t n = l.elem_count();
        auto out = Storage::allocate(s.dtype(), n);
        if (k_ == 0 || n == 0) return {out, l.shape()};
        const std::size_t rows = n / k_;
        const T* x = s.as<T>() + l.start_offset();
        const T* sinks = sinks_.data<T>();
        T* o = out->mutable_as<T>();
        runtime::parallel_pool().for_ranges(rows, 1, [&](std::size_t rb, std::size_t re) {
            for (std::size_t r = rb; r < re; ++r) {
                const float sink = widen(sinks[(r / q_) % h_]);
                const T* row = x + r * k_;
                T* orow = o + r * k_;
                float m = sink;
                for (std::size_t j = 0; j < k_; ++j) {
                    const float v = widen(row[j]);
                    if (v > m) m = v;
                }
                float sum = std::exp(sink - m);
                for (std::size_t j = 0; j < k_; ++j) {
                    const float e = std::exp(widen(row[j]) - m);
                    orow[j] = narrow<T>(e);
                    sum += e;
                }
                const float inv = 1.0f / sum;
                for (std::size_t j = 0; j < k_; ++j) orow[j] = narrow<T>(widen(orow[j]) * inv);
            }
        });
        return {out, l.shape()};
    }
    Tensor sinks_;
    std::size_t h_, q_, k_;
};

// Fused GLU.

float act(GluActivation a, float x) {
    switch (a) {
    case GluActivation::Silu: return x / (std::exp(-x) + 1.0f);
    case GluActivation::Gelu: {
        const float t = std::tanh((x * x * x * 0.044715f + x) * std::bit_cast<float>(0x3F4C422Au));
        return x * 0.5f * (t + 1.0f);
    }
    case GluActivation::Relu: return x > 0.0f ? x : 0.0f;
    case GluActivation::GeluErf: return x * (std::erf(x * std::bit_cast<float>(0x3F3504F3u)) + 1.0f) * 0.5f;
    }
    return x;
}

class FusedGluOp final : public tensor::CustomOp2 {
public:
    explicit FusedGluOp(GluActivation a) : a_(a) {}
    std::string name() const override { return "fused-glu"; }
    tensor::CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2,
                                     const Layout& l2) const override {
        switch (s1.dtype()) {
        case DType::F32: return run<float>(s1, l1, s2, l2);
        case DType::F16: return run<tensor::f16>(s1, l1, s2, l2);
        case DType::BF16: return run<tensor::bf16>(s1, l1, s2, l2);
        default: base::fail("fused_glu: unsupported dtype {}", tensor::dtype_name(s1.dtype()));
        }
    }

private:
    template <typename T>
    tensor::CustomOutput run(const Storage& s1, const Layout& l1, const Storage& s2, const Layout& l2) const {
        if (s2.dtype() != s1.dtype())
            base::fail("unexpected dtype, expected: {}, got: {}", tensor::dtype_name(s1.dtype()),
                       tensor::dtype_name(s2.dtype()));
        const std::size_t n = l1.elem_count();
        auto out = Storage::allocate(s1.dtype(), n);
        const T* a = s1.as<T>() + l1.start_offset();
        const T* b = s2.as<T>() + l2.start_offset();
        T* o = out->mutable_as<T>();
        runtime::parallel_pool().for_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const float y = act(a_, widen(a[i]));
                if constexpr (std::is_same_v<T, float>) o[i] = b[i] * y;
                else o[i] = narrow<T>(widen(narrow<T>(y)) * widen(b[i]));
            }
        });
        return {out, l1.shape()};
    }
    GluActivation a_;
};

// Integer element-wise operations.

template <typename F>
tensor::CustomOutput dispatch_int(DType dtype, std::string_view op, F&& f) {
    switch (dtype) {
    case DType::U8: return f(std::uint8_t{});
    case DType::U32: return f(std::uint32_t{});
    case DType::I16: return f(std::int16_t{});
    case DType::I32: return f(std::int32_t{});
    case DType::I64: return f(std::int64_t{});
    default: tensor::throw_unsupported_dtype(op, dtype);
    }
}

class BitwiseOp final : public tensor::CustomOp2 {
public:
    explicit BitwiseOp(std::uint8_t kind) : kind_(kind) {}
    std::string name() const override { return "bitwise"; }
    tensor::CustomOutput cpu_forward(const Storage& s1, const Layout& l1, const Storage& s2,
                                     const Layout& l2) const override {
        if (l1.shape() != l2.shape() || l1.strides() != l2.strides())
            tensor::throw_shape_mismatch("bitwise-op", l1.shape(), l2.shape());
        if (s1.dtype() != s2.dtype()) tensor::throw_dtype_mismatch("bitwise-op", s1.dtype(), s2.dtype());
        if (!l1.is_contiguous()) base::fail("Input tensor s1 must be contiguous");
        if (!l2.is_contiguous()) base::fail("Input tensor s2 must be contiguous");
        return dispatch_int(s1.dtype(), "bitwise", [&](auto zero) {
            using T = decltype(zero);
            const std::size_t n = l1.elem_count();
            auto out = Storage::allocate(s1.dtype(), n);
            const T* a = s1.as<T>() + l1.start_offset();
            const T* b = s2.as<T>() + l2.start_offset();
            T* o = out->mutable_as<T>();
            runtime::parallel_pool().for_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    o[i] = kind_ == 0 ? T(a[i] & b[i]) : kind_ == 1 ? T(a[i] | b[i]) : T(a[i] ^ b[i]);
            });
            return tensor::CustomOutput{out, l1.shape()};
        });
    }

private:
    std::uint8_t kind_;
};

class LeftshiftOp final : public tensor::CustomOp1 {
public:
    explicit LeftshiftOp(std::size_t shift) : shift_(shift) {}
    std::string name() const override { return "left"; }
    tensor::CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
        return dispatch_int(s.dtype(), "leftshift", [&](auto zero) {
            using T = decltype(zero);
            using U = std::make_unsigned_t<T>;
            if (!l.is_contiguous()) base::fail("leftshift only supports contiguous tensors");
            const std::size_t max = static_cast<std::size_t>(std::numeric_limits<T>::max());
            const unsigned bits = sizeof(T) * 8;
            const unsigned count = static_cast<unsigned>(std::min(shift_, max) % bits);
            const std::size_t n = l.elem_count();
            auto out = Storage::allocate(s.dtype(), n);
            const T* x = s.as<T>() + l.start_offset();
            T* o = out->mutable_as<T>();
            runtime::parallel_pool().for_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) o[i] = static_cast<T>(static_cast<U>(static_cast<U>(x[i]) << count));
            });
            return tensor::CustomOutput{out, l.shape()};
        });
    }

private:
    std::size_t shift_;
};

class DtypeToFp8Op final : public tensor::CustomOp1 {
public:
    explicit DtypeToFp8Op(DType source) : source_(source) {}
    std::string name() const override { return "dtype-to-fp8"; }
    tensor::CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
        if (s.dtype() != source_) base::fail("Mismatched source dtype and storage type");
        if (!l.is_contiguous() || l.start_offset() != 0) base::fail("Expected input to have start offset 0, continuous");
        const Tensor t = Tensor(std::shared_ptr<const Storage>(std::shared_ptr<const Storage>{}, &s), l);
        const Tensor f8 = t.to_dtype(DType::F8E4M3).contiguous();
        auto out = Storage::allocate(DType::F8E4M3, l.elem_count());
        std::memcpy(out->mutable_data(), f8.raw_data(), l.elem_count());
        return {out, l.shape()};
    }

private:
    DType source_;
};

class Fp8ToDtypeOp final : public tensor::CustomOp1 {
public:
    explicit Fp8ToDtypeOp(DType target) : target_(target) {}
    std::string name() const override { return "fp8-to-dtype"; }
    tensor::CustomOutput cpu_forward(const Storage& s, const Layout& l) const override {
        if (s.dtype() != DType::F8E4M3) base::fail("Expected F8E4M3 input!");
        if (target_ != DType::F32 && target_ != DType::F16 && target_ != DType::BF16)
            base::fail("Unsupported target dtype for FP8 conversion: {}", tensor::dtype_name(target_));
        const Tensor t = Tensor(std::shared_ptr<const Storage>(std::shared_ptr<const Storage>{}, &s), l);
        const Tensor c = t.to_dtype(target_).contiguous();
        auto out = Storage::allocate(target_, l.elem_count());
        std::memcpy(out->mutable_data(), c.raw_data(), l.elem_count() * tensor::dtype_size(target_));
        return {out, l.shape()};
    }

private:
    DType target_;
};

}  // namespace

Tensor softmax_with_sinks(const Tensor& logits_in, const Tensor& sinks_in, const std::optional<Tensor>& mask) {
    Tensor logits = mask ? logits_in + *mask : logits_in;
    logits = logits.contiguous();
    const Tensor sinks = sinks_in.contiguous();
    if (logits.rank() != 4)
        base::fail("softmax_with_sinks: expected logits to have 4 dims [b, h, q, k], got {}", logits.shape().to_string());
    const auto [b, h, q, k] = logits.dims4();
    (void)b;
    if (sinks.rank() != 1 || sinks.dims()[0] != h)
        base::fail("softmax_with_sinks: expected sinks shape [{}], got {}", h, sinks.shape().to_string());
    return tensor::apply_op1(logits, SoftmaxWithSinksOp(sinks, h, q, k));
}

Tensor fused_glu(const Tensor& a_in, const Tensor& b_in, GluActivation activation) {
    const Tensor a = a_in.contiguous();
    const Tensor b = b_in.contiguous();
    if (a.shape() != b.shape())
        base::fail("fused_glu: a and b must have same shape, got {} vs {}", a.shape().to_string(), b.shape().to_string());
    // The vector SiLU of the tensor library for the gated MLPs' F32 case.
    if (activation == GluActivation::Silu && a.dtype() == DType::F32 && b.dtype() == DType::F32 && a.device().is_cpu() &&
        b.device().is_cpu())
        return tensor::silu_mul(a, b);
    return tensor::apply_op2(a, b, FusedGluOp(activation));
}

Tensor bitwise_and(const Tensor& lhs, const Tensor& rhs) { return tensor::apply_op2(lhs, rhs, BitwiseOp(0)); }
Tensor bitwise_or(const Tensor& lhs, const Tensor& rhs) { return tensor::apply_op2(lhs, rhs, BitwiseOp(1)); }
Tensor bitwise_xor(const Tensor& lhs, const Tensor& rhs) { return tensor::apply_op2(lhs, rhs, BitwiseOp(2)); }
Tensor leftshift(const Tensor& x, std::size_t shift) { return tensor::apply_op1(x, LeftshiftOp(shift)); }

Tensor nonzero(const Tensor& x) {
    if (!x.is_contiguous()) base::fail("nonzero only supports contiguous tensors");
    return tensor::nonzero(x);
}

Tensor dtype_to_fp8(const Tensor& x) {
    const DType d = x.dtype();
    if (d != DType::BF16 && d != DType::F16 && d != DType::F32)
        base::fail("Input tensor must be F32, F16, or BF16, got {}", tensor::dtype_name(d));
    return tensor::apply_op1(x, DtypeToFp8Op(d));
}

Tensor fp8_to_dtype(const Tensor& x, DType dtype) { return tensor::apply_op1(x, Fp8ToDtypeOp(dtype)); }

}  // namespace velto_nimbrel_quant
