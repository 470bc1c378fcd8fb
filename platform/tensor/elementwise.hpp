#pragma once
// Element-wise operations. Binary operations broadcast their inputs
// (numpy rules) and need equal dtypes; comparisons give U8 (1 or 0).

#include "platform/tensor/tensor.hpp"

namespace tensor {

Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
// Floating-point types only.
Tensor pow(const Tensor& a, const Tensor& b);

// With a scalar (taken in the tensor's dtype).
Tensor add(const Tensor& a, double b);
Tensor sub(const Tensor& a, double b);
Tensor mul(const Tensor& a, double b);
Tensor div(const Tensor& a, double b);
Tensor maximum(const Tensor& a, double b);
Tensor minimum(const Tensor& a, double b);
Tensor pow(const Tensor& a, double exponent);

inline Tensor operator+(const Tensor& a, const Tensor& b) { return add(a, b); }
inline Tensor operator-(const Tensor& a, const Tensor& b) { return sub(a, b); }
inline Tensor operator*(const Tensor& a, const Tensor& b) { return mul(a, b); }
inline Tensor operator/(const Tensor& a, const Tensor& b) { return div(a, b); }
inline Tensor operator+(const Tensor& a, double b) { return add(a, b); }
inline Tensor operator-(const Tensor& a, double b) { return sub(a, b); }
inline Tensor operator*(const Tensor& a, double b) { return mul(a, b); }
inline Tensor operator/(const Tensor& a, double b) { return div(a, b); }

// x * mul + add.
Tensor affine(const Tensor& x, double mul, double add);
Tensor clamp(const Tensor& x, double lo, double hi);

inline Tensor operator+(double a, const Tensor& b) { return add(b, a); }
inline Tensor operator*(double a, const Tensor& b) { return mul(b, a); }
inline Tensor operator-(double a, const Tensor& b) { return affine(b, -1.0, a); }

Tensor abs(const Tensor& x);
Tensor neg(const Tensor& x);
inline Tensor operator-(const Tensor& x) { return neg(x); }
Tensor sqr(const Tensor& x);
Tensor relu(const Tensor& x);
// Floating-point types only from here.
Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor recip(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor silu(const Tensor& x);
// silu(a) * b in one pass: a and b F32 of one shape (the gated MLP's product).
Tensor silu_mul(const Tensor& a, const Tensor& b);
// The tanh approximation of GELU.
Tensor gelu(const Tensor& x);
// The exact GELU, x * Phi(x) with erf.
Tensor gelu_erf(const Tensor& x);
Tensor erf(const Tensor& x);
Tensor floor(const Tensor& x);
Tensor ceil(const Tensor& x);
// Halfway cases to even, as torch.round.
Tensor round(const Tensor& x);
// -1, 0 or 1 (NaN stays NaN).
Tensor sign(const Tensor& x);

Tensor eq(const Tensor& a, const Tensor& b);
Tensor ne(const Tensor& a, const Tensor& b);
Tensor lt(const Tensor& a, const Tensor& b);
Tensor le(const Tensor& a, const Tensor& b);
Tensor gt(const Tensor& a, const Tensor& b);
Tensor ge(const Tensor& a, const Tensor& b);
Tensor eq(const Tensor& a, double b);
Tensor ne(const Tensor& a, double b);
Tensor lt(const Tensor& a, double b);
Tensor le(const Tensor& a, double b);
Tensor gt(const Tensor& a, double b);
Tensor ge(const Tensor& a, double b);

// Elements of on_true where cond (any integer dtype) is non-zero, else of
// on_false; all three broadcast together.
Tensor where_cond(const Tensor& cond, const Tensor& on_true, const Tensor& on_false);

}  // namespace tensor
