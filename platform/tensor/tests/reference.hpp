#pragma once
// Test helpers: host copies, naive index arithmetic, strided variants of
// inputs and per-dtype tolerances.

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tensor::testing {

// Row-major values of a tensor in F64.
inline std::vector<double> host(const Tensor& t) { return t.to_dtype(DType::F64).to_vec<double>(); }

inline std::vector<double> random_values(std::size_t n, std::uint64_t seed, double lo = -2.0, double hi = 2.0) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

// A random tensor of `dtype`; the host values are those the tensor holds
// (rounded to the dtype).
inline Tensor random_tensor(const Shape& shape, DType dtype, std::uint64_t seed, double lo = -2.0, double hi = 2.0) {
    return from_vector(random_values(shape.elem_count(), seed, lo, hi), shape).to_dtype(dtype);
}

enum class Variant { Contiguous, Transposed, Narrowed };
inline const char* variant_name(Variant v) {
    return v == Variant::Contiguous ? "contiguous" : v == Variant::Transposed ? "transposed" : "narrowed";
}

// A tensor of `shape` and `dtype` holding `values`, laid out as `variant`:
// a transposed view of a [.., b, a] buffer, or a narrowed view of a wider one.
inline Tensor with_layout(const std::vector<double>& values, const Shape& shape, DType dtype, Variant variant) {
    const Tensor base = from_vector(values, shape).to_dtype(dtype);
    if (variant == Variant::Contiguous || shape.rank() == 0) return base;
    if (variant == Variant::Transposed) {
        if (shape.rank() < 2) return base;
        const Tensor t = base.transpose(-1, -2).contiguous().transpose(-1, -2);
        EXPECT_TRUE(shape.dims().back() <= 1 || shape[shape.rank() - 2] <= 1 || !t.is_contiguous());
        return t;
    }
    // Narrowed: a last axis wider by 5 with the values at 2.. cut back out.
    const std::size_t n = shape.dims().back();
    if (n == 0) return base;
    std::vector<std::size_t> wd = shape.dims();
    wd.back() = n + 5;
    std::vector<double> wide(Shape(wd).elem_count(), 99.0);
    for (std::size_t i = 0; i < values.size(); ++i) wide[(i / n) * (n + 5) + 2 + i % n] = values[i];
    return from_vector(wide, Shape(wd)).to_dtype(dtype).narrow(-1, 2, n);
}

// Multi-index of flat position i in a row-major shape.
inline std::vector<std::size_t> unravel(std::size_t i, const Shape& shape) {
    std::vector<std::size_t> idx(shape.rank());
    for (std::size_t d = shape.rank(); d-- > 0;) {
        idx[d] = i % shape[d];
        i /= shape[d];
    }
    return idx;
}
// Flat position of a (possibly broadcast) multi-index: axes of extent 1 are
// read at 0 and missing leading axes are skipped.
inline std::size_t ravel_broadcast(const std::vector<std::size_t>& idx, const Shape& shape) {
    std::size_t flat = 0;
    const std::size_t lead = idx.size() - shape.rank();
    for (std::size_t d = 0; d < shape.rank(); ++d) flat = flat * shape[d] + (shape[d] == 1 ? 0 : idx[lead + d]);
    return flat;
}

// Tolerance per dtype for values of magnitude about 1.
inline double tolerance(DType dtype) {
    switch (dtype) {
        case DType::BF16: return 2e-2;
        case DType::F16: return 2e-3;
        case DType::F32: return 2e-5;
        case DType::F64: return 1e-12;
        default: return 0.0;
    }
}

inline void expect_near(const std::vector<double>& got, const std::vector<double>& want, double tol,
                        const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
            continue;
        }
        if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << what << " at " << i;
            continue;
        }
        const double scale = std::max(1.0, std::fabs(want[i]));
        ASSERT_NEAR(got[i], want[i], tol * scale) << what << " at " << i;
    }
}

// Rounds host values the way storing them in `dtype` does.
inline std::vector<double> rounded(const std::vector<double>& v, DType dtype) {
    return host(from_vector(v, Shape{v.size()}).to_dtype(dtype));
}

// Expects `f` to throw base::Error whose message contains `part`.
template <typename F>
void expect_error(F&& f, const std::string& part) {
    try {
        f();
        ADD_FAILURE() << "no error; expected one containing: " << part;
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

}  // namespace tensor::testing
