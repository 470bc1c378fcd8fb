// Element-wise operations, reductions, softmax and matrix products against
// naive loops, over dtypes, layouts and the kernel paths.

#include "platform/runtime/parallel.hpp"
#include "platform/tensor/tests/reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <numeric>

namespace tensor {
namespace {
using namespace tensor::testing;

const DType kFloatTypes[] = {DType::F32, DType::F16, DType::BF16};
const Variant kVariants[] = {Variant::Contiguous, Variant::Transposed, Variant::Narrowed};

std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> out{SimdLevel::Portable, SimdLevel::Avx2};
    if (detected_simd_level() == SimdLevel::Avx512) out.push_back(SimdLevel::Avx512);
    return out;
}
const char* level_name(SimdLevel l) {
    return l == SimdLevel::Portable ? "portable" : l == SimdLevel::Avx2 ? "avx2" : "avx512";
}

// ---- binary -----------------------------------------------------------------

TEST(Binary, BroadcastsOverDtypesAndLayouts) {
    struct Op {
        const char* name;
        std::function<Tensor(const Tensor&, const Tensor&)> f;
        std::function<double(double, double)> ref;
    };
    const Op ops[] = {
        {"add", [](auto& a, auto& b) { return a + b; }, [](double a, double b) { return a + b; }},
        {"sub", [](auto& a, auto& b) { return a - b; }, [](double a, double b) { return a - b; }},
        {"mul", [](auto& a, auto& b) { return a * b; }, [](double a, double b) { return a * b; }},
        {"div", [](auto& a, auto& b) { return a / b; }, [](double a, double b) { return a / b; }},
        {"maximum", [](auto& a, auto& b) { return maximum(a, b); }, [](double a, double b) { return std::max(a, b); }},
        {"minimum", [](auto& a, auto& b) { return minimum(a, b); }, [](double a, double b) { return std::min(a, b); }},
        {"pow", [](auto& a, auto& b) { return pow(abs(a), b); }, [](double a, double b) { return std::pow(std::fabs(a), b); }},
    };
    struct Shapes {
        Shape a, b;
    };
    const Shapes shapes[] = {
        {{3, 5}, {3, 5}}, {{3, 5}, {5}}, {{3, 1}, {1, 5}}, {{2, 3, 4}, {3, 1}}, {{1}, {4, 3}},
        {{0, 3}, {3}},    {{2, 1, 3}, {2, 4, 1}}, {{}, {2, 2}},
    };
    for (const auto& op : ops)
        for (DType dt : kFloatTypes)
            for (const auto& s : shapes)
                for (Variant va : kVariants) {
                    const auto av = rounded(random_values(s.a.elem_count(), 1, 0.5, 2.0), dt);
                    const auto bv = rounded(random_values(s.b.elem_count(), 2, 0.5, 2.0), dt);
                    const Tensor a = with_layout(av, s.a, dt, va), b = with_layout(bv, s.b, dt, Variant::Transposed);
                    const Tensor got = op.f(a, b);
                    const std::string what = std::string(op.name) + " " + std::string(dtype_name(dt)) + " " + s.a.to_string() +
                                             " " + s.b.to_string() + " " + variant_name(va);
                    ASSERT_EQ(got.dtype(), dt) << what;
                    const Shape out = got.shape();
                    std::vector<double> want(out.elem_count());
                    for (std::size_t i = 0; i < want.size(); ++i) {
                        const auto idx = unravel(i, out);
                        want[i] = op.ref(av[ravel_broadcast(idx, s.a)], bv[ravel_broadcast(idx, s.b)]);
                    }
                    expect_near(host(got), rounded(want, dt), tolerance(dt) * 2, what);
                }
}

TEST(Binary, IntegersScalarsAndErrors) {
    const Tensor a = from_vector<std::int64_t>({7, -7, 9}, {3});
    const Tensor b = from_vector<std::int64_t>({2, 2, -1}, {3});
    EXPECT_EQ((a / b).to_vec<std::int64_t>(), (std::vector<std::int64_t>{3, -3, -9}));
    EXPECT_EQ((a * b).to_vec<std::int64_t>(), (std::vector<std::int64_t>{14, -14, -9}));
    EXPECT_EQ(maximum(a, 0.0).to_vec<std::int64_t>(), (std::vector<std::int64_t>{7, 0, 9}));
    expect_error([&] { div(a, zeros({3}, DType::I64)); }, "division by zero in div");
    EXPECT_EQ(host(from_vector<float>({1, 2}, {2}) * 3.0 + 1.0), (std::vector<double>{4, 7}));
    EXPECT_EQ(host(1.0 - 2.0 * from_vector<float>({1, 2}, {2}) + 0.5), (std::vector<double>{-0.5, -2.5}));
    EXPECT_EQ(host(from_vector<std::uint8_t>({1, 2}, {2}) + 3.0), (std::vector<double>{4, 5}));
    EXPECT_EQ(host(1.0 - from_vector<std::uint8_t>({0, 2}, {2})), (std::vector<double>{1, 0}));  // saturates
    expect_error([] { add(zeros({2, 3}), zeros({4})); }, "shape mismatch in add, lhs: [2, 3], rhs: [4]");
    expect_error([] { mul(zeros({2}), zeros({2}, DType::F16)); }, "dtype mismatch in mul, lhs: F32, rhs: F16");
    expect_error([] { pow(zeros({2}, DType::I32), zeros({2}, DType::I32)); }, "unsupported dtype I32 for op pow");
    // NaN propagates through maximum and minimum.
    const auto m = host(maximum(from_vector<float>({std::nanf(""), 1}, {2}), from_vector<float>({0, 2}, {2})));
    EXPECT_TRUE(std::isnan(m[0]));
    EXPECT_EQ(m[1], 2);
}

TEST(Binary, ComparisonsAndWhere) {
    const Tensor a = from_vector<float>({1, 2, 3, 4}, {2, 2});
    const Tensor b = from_vector<float>({2, 3}, {1, 2}).t();  // [[2], [3]]
    EXPECT_EQ(eq(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(ne(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(lt(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(le(a, b).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(gt(a, 2.0).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 0, 1, 1}));
    EXPECT_EQ(ge(a.to_dtype(DType::BF16), 2.0).to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 1, 1, 1}));
    const Tensor w = where_cond(gt(a, 2.0), a, zeros({1}));
    EXPECT_EQ(host(w), (std::vector<double>{0, 0, 3, 4}));
    const Tensor cond = from_vector<std::uint32_t>({0, 5}, {2});
    EXPECT_EQ(host(where_cond(cond, a.t(), full(-1, {2, 1}))), (std::vector<double>{-1, 3, -1, 4}));
    expect_error([&] { where_cond(a, a, a); }, "unsupported dtype F32 for op where_cond");
}

// ---- unary ------------------------------------------------------------------

TEST(Unary, MatchStdFunctionsOnEveryPath) {
    const double pi = 3.14159265358979;
    struct Op {
        const char* name;
        std::function<Tensor(const Tensor&)> f;
        std::function<double(double)> ref;
        double lo, hi;
    };
    const Op ops[] = {
        {"exp", [](auto& x) { return exp(x); }, [](double x) { return std::exp(x); }, -20, 20},
        {"log", [](auto& x) { return log(x); }, [](double x) { return std::log(x); }, 0.01, 10},
        {"sqrt", [](auto& x) { return sqrt(x); }, [](double x) { return std::sqrt(x); }, 0, 10},
        {"recip", [](auto& x) { return recip(x); }, [](double x) { return 1 / x; }, 0.5, 4},
        {"tanh", [](auto& x) { return tanh(x); }, [](double x) { return std::tanh(x); }, -5, 5},
        {"sin", [](auto& x) { return sin(x); }, [](double x) { return std::sin(x); }, -5, 5},
        {"cos", [](auto& x) { return cos(x); }, [](double x) { return std::cos(x); }, -5, 5},
        {"sigmoid", [](auto& x) { return sigmoid(x); }, [](double x) { return 1 / (1 + std::exp(-x)); }, -30, 30},
        {"silu", [](auto& x) { return silu(x); }, [](double x) { return x / (1 + std::exp(-x)); }, -30, 30},
        {"gelu", [](auto& x) { return gelu(x); },
         [=](double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / pi) * (x + 0.044715 * x * x * x))); }, -8, 8},
        {"gelu_erf", [](auto& x) { return gelu_erf(x); },
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -8, 8},
        {"erf", [](auto& x) { return erf(x); }, [](double x) { return std::erf(x); }, -3, 3},
        {"floor", [](auto& x) { return floor(x); }, [](double x) { return std::floor(x); }, -3, 3},
        {"ceil", [](auto& x) { return ceil(x); }, [](double x) { return std::ceil(x); }, -3, 3},
        {"round", [](auto& x) { return round(x * 2.0); }, [](double x) { return std::nearbyint(x * 2); }, -3, 3},
        {"sign", [](auto& x) { return sign(x); }, [](double x) { return double((x > 0) - (x < 0)); }, -3, 3},
        {"abs", [](auto& x) { return abs(x); }, [](double x) { return std::fabs(x); }, -3, 3},
        {"neg", [](auto& x) { return -x; }, [](double x) { return -x; }, -3, 3},
        {"sqr", [](auto& x) { return sqr(x); }, [](double x) { return x * x; }, -3, 3},
        {"relu", [](auto& x) { return relu(x); }, [](double x) { return std::max(0.0, x); }, -3, 3},
        {"affine", [](auto& x) { return affine(x, 1.5, -0.5); }, [](double x) { return 1.5 * x - 0.5; }, -3, 3},
        {"clamp", [](auto& x) { return clamp(x, -1, 0.5); }, [](double x) { return std::clamp(x, -1.0, 0.5); }, -3, 3},
    };
    const Shape shapes[] = {{37, 19}, {3, 1}, {0, 4}, {2, 1000}};
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        for (const auto& op : ops)
            for (DType dt : kFloatTypes)
                for (const auto& s : shapes)
                    for (Variant v : kVariants) {
                        const auto xv = rounded(random_values(s.elem_count(), 3, op.lo, op.hi), dt);
                        const Tensor got = op.f(with_layout(xv, s, dt, v));
                        std::vector<double> want(xv.size());
                        std::transform(xv.begin(), xv.end(), want.begin(), op.ref);
                        expect_near(host(got), rounded(want, dt), tolerance(dt) * 4,
                                    std::string(op.name) + " " + std::string(dtype_name(dt)) + " " + s.to_string() + " " +
                                        variant_name(v) + " " + level_name(level));
                    }
    }
}

TEST(Unary, SpecialValuesAndIntegerInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        const Tensor x = from_vector<float>({std::nanf(""), inf, -inf, 0, 100, -100, 1, 2, 3}, {9});
        const auto e = host(exp(x));
        EXPECT_TRUE(std::isnan(e[0])) << level_name(level);
        EXPECT_EQ(e[1], inf);
        EXPECT_EQ(e[2], 0);
        EXPECT_EQ(e[3], 1);
        const auto s = host(silu(x));
        EXPECT_TRUE(std::isnan(s[0]));
        EXPECT_NEAR(s[4], 100, 1e-4);
        EXPECT_NEAR(s[5], 0, 1e-6);
        EXPECT_TRUE(std::isnan(host(sigmoid(x))[0]));
    }
    EXPECT_EQ(abs(from_vector<std::int32_t>({-3, 4}, {2})).to_vec<std::int32_t>(), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(clamp(from_vector<std::uint8_t>({1, 9}, {2}), 2, 5).to_vec<std::uint8_t>(),
              (std::vector<std::uint8_t>{2, 5}));
    expect_error([] { exp(zeros({2}, DType::I64)); }, "unsupported dtype I64 for op exp");
}

TEST(Unary, SiluMulMatchesANaiveLoopOnEveryPath) {
    const float inf = std::numeric_limits<float>::infinity();
    // Odd lengths: vector bodies and tails, and more than one task of the pool.
    const Shape shapes[] = {{1, 1, 37}, {3, 1000}, {2, 20011}};
    for (SimdLevel level : levels())
        for (const auto& s : shapes)
            for (Variant v : kVariants) {
                ScopedSimdLevel scoped(level);
                const auto av = random_values(s.elem_count(), 5, -30, 30), bv = random_values(s.elem_count(), 6, -3, 3);
                const Tensor got = silu_mul(with_layout(av, s, DType::F32, v), with_layout(bv, s, DType::F32, v));
                ASSERT_EQ(got.shape(), s);
                std::vector<double> want(av.size());
                for (std::size_t i = 0; i < av.size(); ++i) want[i] = av[i] / (1 + std::exp(-av[i])) * bv[i];
                expect_near(host(got), want, tolerance(DType::F32) * 4,
                            "silu_mul " + s.to_string() + " " + variant_name(v) + " " + level_name(level));
            }
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        const auto y = host(silu_mul(from_vector<float>({std::nanf(""), inf, -inf, 100, -100}, {5}),
                                     from_vector<float>({1, 2, 2, 0.5, 3}, {5})));
        EXPECT_TRUE(std::isnan(y[0])) << level_name(level);
        EXPECT_EQ(y[1], inf);
        EXPECT_NEAR(y[3], 50, 1e-4);
        EXPECT_NEAR(y[4], 0, 1e-6);
    }
    expect_error([] { silu_mul(zeros({2}), zeros({3})); }, "shape mismatch in silu_mul");
    expect_error([] { silu_mul(zeros({2}, DType::F16), zeros({2}, DType::F16)); }, "unsupported dtype F16 for op silu_mul");
}

// ---- reductions -------------------------------------------------------------

// The naive reduction of `v` (shape s) over `dims`.
std::vector<double> naive_reduce(const std::vector<double>& v, const Shape& s, const std::vector<int>& dims,
                                 const std::string& kind) {
    std::vector<bool> red(s.rank());
    for (int d : dims) red[static_cast<std::size_t>(d < 0 ? d + static_cast<int>(s.rank()) : d)] = true;
    std::vector<std::size_t> od;
    for (std::size_t d = 0; d < s.rank(); ++d) od.push_back(red[d] ? 1 : s[d]);
    const Shape os(od);
    std::vector<double> acc(os.elem_count(), kind == "max" ? -INFINITY : kind == "min" ? INFINITY : 0.0);
    std::vector<std::size_t> count(os.elem_count(), 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto idx = unravel(i, s);
        for (std::size_t d = 0; d < s.rank(); ++d)
            if (red[d]) idx[d] = 0;
        std::size_t o = 0;
        for (std::size_t d = 0; d < s.rank(); ++d) o = o * od[d] + idx[d];
        if (kind == "max") acc[o] = std::max(acc[o], v[i]);
        else if (kind == "min") acc[o] = std::min(acc[o], v[i]);
        else acc[o] += v[i];
        ++count[o];
    }
    if (kind == "mean")
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] /= static_cast<double>(count[i]);
    return acc;
}

TEST(Reduce, SumMeanMaxMinOverAxes) {
    struct Case {
        Shape shape;
        std::vector<int> dims;
    };
    const Case cases[] = {{{4, 7}, {1}}, {{4, 7}, {0}}, {{3, 4, 5}, {0, 2}}, {{3, 4, 5}, {-1}}, {{1, 9}, {1}},
                          {{6, 1}, {1}}, {{3, 4, 5}, {0, 1, 2}}, {{2, 300}, {1}}};
    for (const char* kind : {"sum", "mean", "max", "min"})
        for (DType dt : kFloatTypes)
            for (const auto& c : cases)
                for (Variant v : kVariants)
                    for (bool keepdim : {false, true}) {
                        const auto xv = rounded(random_values(c.shape.elem_count(), 5), dt);
                        const Tensor x = with_layout(xv, c.shape, dt, v);
                        const std::string k = kind;
                        const Tensor got = k == "sum"    ? sum(x, c.dims, keepdim)
                                           : k == "mean" ? mean(x, c.dims, keepdim)
                                           : k == "max"  ? max(x, c.dims, keepdim)
                                                         : min(x, c.dims, keepdim);
                        const auto want = naive_reduce(xv, c.shape, c.dims, k);
                        const std::string what = k + " " + std::string(dtype_name(dt)) + " " + c.shape.to_string() + " " +
                                                 variant_name(v) + (keepdim ? " keepdim" : "");
                        EXPECT_EQ(got.elem_count(), want.size()) << what;
                        EXPECT_EQ(got.rank(), keepdim ? c.shape.rank() : c.shape.rank() - c.dims.size()) << what;
                        // Sums of many values round once at the end.
                        expect_near(host(got), rounded(want, dt), tolerance(dt) * 8, what);
                    }
    EXPECT_EQ(host(sum(from_vector<std::uint8_t>({200, 100}, {2}), {0})), (std::vector<double>{44}));  // wraps
    EXPECT_EQ(host(sum(zeros({0, 3}), {0})), (std::vector<double>{0, 0, 0}));
    expect_error([] { max(zeros({0, 3}), {0}); }, "max over an empty axis of [0, 3]");
    expect_error([] { sum(zeros({2}), {0, 0}); }, "given twice");
}

TEST(Reduce, ArgmaxArgminTakeTheLowestIndexAmongEqualValues) {
    const Tensor x = from_vector<float>({1, 5, 5, 0, 3, 3, 3, 3, 2, 0, 2, 0}, {3, 4});
    for (DType dt : kFloatTypes) {
        const Tensor xd = x.to_dtype(dt);
        EXPECT_EQ(argmax(xd, 1).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0, 0}));
        EXPECT_EQ(argmin(xd, 1).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{3, 0, 1}));
        EXPECT_EQ(argmax(xd.t(), 0, true).shape(), Shape({1, 3}));
        EXPECT_EQ(argmax(xd.t(), 0).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0, 0}));
        EXPECT_EQ(argmax(xd, 0).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 0, 0, 1}));
    }
    EXPECT_EQ(argmax(from_vector<std::int64_t>({-1, 7, 7}, {3}), 0).to_vec<std::uint32_t>()[0], 1u);
}

TEST(Reduce, StableSortTopkCumsumNonzero) {
    const std::vector<double> v = {3, 1, 3, 2, 1, 3, 0, 2};
    for (DType dt : {DType::F32, DType::BF16, DType::I64}) {
        for (Variant var : {Variant::Contiguous, Variant::Narrowed}) {
            const Tensor x = with_layout(v, {2, 4}, dt, var);
            auto [vals, idx] = sort_last_dim(x, false);
            EXPECT_EQ(idx.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{0, 2, 3, 1, 1, 3, 0, 2}));
            EXPECT_EQ(host(vals), (std::vector<double>{3, 3, 2, 1, 3, 2, 1, 0}));
            EXPECT_EQ(arg_sort_last_dim(x, true).to_vec<std::uint32_t>(),
                      (std::vector<std::uint32_t>{1, 3, 0, 2, 2, 0, 3, 1}));
            auto [tv, ti] = topk(x, 2);
            EXPECT_EQ(host(tv), (std::vector<double>{3, 3, 3, 2}));
            EXPECT_EQ(ti.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{0, 2, 1, 3}));
            EXPECT_EQ(host(cumsum(x, 1)), (std::vector<double>{3, 4, 7, 9, 1, 4, 4, 6}));
            EXPECT_EQ(host(cumsum(x, 0)), (std::vector<double>{3, 1, 3, 2, 4, 4, 3, 4}));
        }
    }
    expect_error([] { topk(zeros({2, 3}), 4); }, "start + len > dim_len");
    const Tensor nz = nonzero(from_vector<float>({0, 1, 0, 2, 0, -0.0f}, {2, 3}));
    EXPECT_EQ(nz.shape(), Shape({2, 2}));
    EXPECT_EQ(nz.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(nonzero(zeros({3})).shape(), Shape({0, 1}));
    // NaN sorts above every number.
    const auto s = sort_last_dim(from_vector<float>({1, std::nanf(""), 2}, {3}), false).second;
    EXPECT_EQ(s.to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2, 0}));
}

// ---- softmax ----------------------------------------------------------------

TEST(Softmax, MatchesNaiveRowsOnEveryPath) {
    const Shape shapes[] = {{3, 7}, {2, 3, 33}, {4, 1}, {1, 1000}, {0, 5}};
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        for (DType dt : kFloatTypes)
            for (const auto& s : shapes)
                for (Variant v : kVariants)
                    for (bool log : {false, true}) {
                        const auto xv = rounded(random_values(s.elem_count(), 9, -8, 8), dt);
                        const Tensor x = with_layout(xv, s, dt, v);
                        const Tensor got = log ? log_softmax_last_dim(x) : softmax_last_dim(x);
                        const std::size_t n = s.dims().back();
                        std::vector<double> want(xv.size());
                        for (std::size_t r = 0; n > 0 && r < xv.size() / n; ++r) {
                            double m = -INFINITY, z = 0;
                            for (std::size_t i = 0; i < n; ++i) m = std::max(m, xv[r * n + i]);
                            for (std::size_t i = 0; i < n; ++i) z += std::exp(xv[r * n + i] - m);
                            for (std::size_t i = 0; i < n; ++i)
                                want[r * n + i] = log ? xv[r * n + i] - m - std::log(z) : std::exp(xv[r * n + i] - m) / z;
                        }
                        expect_near(host(got), rounded(want, dt), tolerance(dt) * 4,
                                    std::string(log ? "log_softmax " : "softmax ") + std::string(dtype_name(dt)) + " " +
                                        s.to_string() + " " + variant_name(v) + " " + level_name(level));
                    }
        // A fully masked row and a row with NaN give NaN, as in torch.
        const float inf = std::numeric_limits<float>::infinity();
        const auto masked = host(softmax_last_dim(full(-inf, {1, 20})));
        EXPECT_TRUE(std::isnan(masked[0]) && std::isnan(masked[19])) << level_name(level);
        std::vector<float> row(20, 0.0f);
        row[17] = std::nanf("");
        EXPECT_TRUE(std::isnan(host(softmax_last_dim(from_vector(row, {1, 20})))[3])) << level_name(level);
        // A partly masked row ignores the masked entries.
        const auto part = host(softmax_last_dim(from_vector<float>({-inf, 0, 0, -inf}, {1, 4})));
        EXPECT_EQ(part, (std::vector<double>{0, 0.5, 0.5, 0}));
    }
    const auto s1 = host(softmax(from_vector<float>({0, 0, 1, 1}, {2, 2}), 0));
    EXPECT_NEAR(s1[0], 0.2689414, 1e-6);
    EXPECT_NEAR(s1[2], 0.7310586, 1e-6);
}

// ---- matmul -----------------------------------------------------------------

std::vector<double> naive_matmul(const std::vector<double>& a, const Shape& as, const std::vector<double>& b,
                                 const Shape& bs, const Shape& out) {
    const std::size_t m = out[out.rank() - 2], n = out[out.rank() - 1], k = as[as.rank() - 1];
    std::vector<double> c(out.elem_count(), 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
        auto idx = unravel(i, out);
        const std::size_t row = idx[idx.size() - 2], col = idx[idx.size() - 1];
        (void)m;
        (void)n;
        double acc = 0;
        for (std::size_t p = 0; p < k; ++p) {
            auto ia = idx, ib = idx;
            ia[ia.size() - 1] = p;
            ib[ib.size() - 2] = p;
            ib[ib.size() - 1] = col;
            ia[ia.size() - 2] = row;
            acc += a[ravel_broadcast(ia, as)] * b[ravel_broadcast(ib, bs)];
        }
        c[i] = acc;
    }
    return c;
}

TEST(Matmul, MatchesNaiveLoopsOverDtypesLayoutsAndBroadcasts) {
    struct Case {
        Shape a, b;
    };
    const Case cases[] = {
        {{3, 4}, {4, 5}},       {{1, 64}, {64, 33}},     {{2, 3, 8}, {8, 6}},    {{2, 1, 3, 8}, {4, 8, 2}},
        {{5, 1}, {1, 7}},       {{3, 0}, {0, 4}},        {{0, 3}, {3, 2}},       {{16, 3, 5}, {16, 5, 4}},
        {{2, 65, 70}, {70, 31}}, {{1, 1}, {1, 1}},
    };
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        for (DType dt : {DType::F32, DType::F16, DType::BF16, DType::F64})
            for (const auto& c : cases)
                for (Variant va : kVariants)
                    for (Variant vb : {Variant::Contiguous, Variant::Transposed}) {
                        const auto av = rounded(random_values(c.a.elem_count(), 11), dt);
                        const auto bv = rounded(random_values(c.b.elem_count(), 12), dt);
                        const Tensor got = matmul(with_layout(av, c.a, dt, va), with_layout(bv, c.b, dt, vb));
                        const std::string what = std::string(dtype_name(dt)) + " " + c.a.to_string() + " x " +
                                                 c.b.to_string() + " " + variant_name(va) + "/" + variant_name(vb) +
                                                 " " + level_name(level);
                        ASSERT_EQ(got.dtype(), dt) << what;
                        const auto want = naive_matmul(av, c.a, bv, c.b, got.shape());
                        // Products of k terms in [-4, 4]: scale the tolerance by k.
                        const double k = static_cast<double>(std::max<std::size_t>(1, c.a.dims().back()));
                        expect_near(host(got), rounded(want, dt), tolerance(dt) * std::sqrt(k) * 4, what);
                    }
    }
    expect_error([] { matmul(zeros({2, 3}), zeros({4, 5})); }, "shape mismatch in matmul, lhs: [2, 3], rhs: [4, 5]");
    expect_error([] { matmul(zeros({2, 2, 3}), zeros({3, 3, 5})); }, "shape mismatch in matmul, lhs: [2, 2, 3], rhs: [3, 3, 5]");
    expect_error([] { matmul(zeros({3}), zeros({3, 5})); }, "shape mismatch in matmul");
    expect_error([] { matmul(zeros({2, 2}, DType::I64), zeros({2, 2}, DType::I64)); }, "unsupported dtype I64 for op matmul");
}

// Decoding shapes: a few rows against a weight of several MiB, with k and n
// off every vector width.
// F32 activations against 16-bit matrices (read in place when on the right
// with rank 2) and the other way round, in F32, against F64 naive loops.
TEST(Matmul, MixedFloatWidthsAccumulateInF32) {
    struct Case {
        DType a, b;
        Shape as, bs;
    };
    const Case cases[] = {
        {DType::F32, DType::BF16, {2, 3, 37}, {37, 29}}, {DType::F32, DType::F16, {1, 130}, {130, 7}},
        {DType::F32, DType::BF16, {9, 64}, {64, 33}},    {DType::F16, DType::F32, {4, 37}, {37, 5}},
        {DType::BF16, DType::F16, {2, 5, 16}, {2, 16, 3}},
    };
    for (const Case& c : cases) {
        const Tensor a = random_tensor(c.as, c.a, 11), b = random_tensor(c.bs, c.b, 12);
        const Tensor y = matmul(a, b);
        const std::string what = std::string(dtype_name(c.a)) + " x " + std::string(dtype_name(c.b)) + " " + c.as.to_string();
        ASSERT_EQ(y.dtype(), DType::F32) << what;
        const std::size_t k = c.bs[c.bs.rank() - 2], n = c.bs.dims().back(), m = c.as[c.as.rank() - 2];
        const std::size_t batch = c.as.elem_count() / (m * k);
        const bool b_batched = c.bs.rank() == 3;
        const auto av = host(a), bv = host(b), yv = host(y);
        for (std::size_t bi = 0; bi < batch; ++bi)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double want = 0, mag = 0;
                    for (std::size_t p = 0; p < k; ++p) {
                        const double t = av[(bi * m + i) * k + p] * bv[(b_batched ? bi * k * n : 0) + p * n + j];
                        want += t;
                        mag += std::fabs(t);
                    }
                    ASSERT_NEAR(yv[(bi * m + i) * n + j], want, 1e-6 * (1 + mag)) << what;
                }
    }
}

// One activation row (F32 or BF16) against 16-bit weights with long rows
// (k not a multiple of the vector widths, with whole blocks after the
// unrolled steps and a short tail; rows short enough for one weight row per
// pass over x and long enough for four), over several pool tasks, in
// row-major, transposed and narrowed layouts, on every level.
TEST(Linear, OneRowAgainstWide16BitWeightsMatchesTheF64Product) {
    const std::size_t n = 301;
    for (DType wd : {DType::BF16, DType::F16})
        for (std::size_t k : {4097, 8181, 8245})
            for (DType xd : {DType::F32, DType::BF16}) {
                // F32 activations with every significand bit in use.
                const auto wv = rounded(random_values(n * k, 31), wd);
                const auto xv = rounded(random_values(k, 32), xd);
                std::vector<double> want(n, 0.0), mag(n, 0.0);
                for (std::size_t r = 0; r < n; ++r)
                    for (std::size_t j = 0; j < k; ++j) {
                        want[r] += xv[j] * wv[r * k + j];
                        mag[r] += std::fabs(xv[j] * wv[r * k + j]);
                    }
                for (SimdLevel level : levels()) {
                    ScopedSimdLevel scoped(level);
                    for (Variant va : kVariants) {
                        const std::string what = std::string(dtype_name(wd)) + " x " + std::string(dtype_name(xd)) + " k=" +
                                                 std::to_string(k) + " " + variant_name(va) + " " + level_name(level);
                        const auto got = host(linear(from_vector(xv, {1, k}).to_dtype(xd), with_layout(wv, {n, k}, wd, va)));
                        // BF16 activations give a BF16 result.
                        const double round = xd == DType::BF16 ? 1.0 / 256 : 0.0;
                        for (std::size_t r = 0; r < n; ++r)
                            ASSERT_NEAR(got[r], want[r], 1e-6 + 2e-6 * mag[r] + round * std::fabs(want[r])) << what << " at " << r;
                    }
                }
            }
}

// One F32 row keeps every bit of its values: activations whose low bits lie
// past any 16-bit form, against weights of one, sum exactly. Non-finite
// activations reach every output: a NaN (its payload in the low bits only)
// gives NaN, an infinity against positive weights gives that infinity.
TEST(Linear, OneRowKeepsEveryActivationBitAndNonFiniteValues) {
    const std::size_t n = 37, k = 70;
    const std::vector<double> wv(n * k, 0.5);
    std::vector<double> xv(k, 0.25);
    const float fine = 1.0f + 0x1p-8f + 0x1p-17f;
    for (DType wd : {DType::BF16, DType::F16})
        for (SimdLevel level : levels()) {
            ScopedSimdLevel scoped(level);
            const std::string what = std::string(dtype_name(wd)) + " " + level_name(level);
            const auto exact = host(linear(from_vector(std::vector<float>(k, fine), {1, k}),
                                           from_vector(std::vector<float>(n * k, 1.0f), {n, k}).to_dtype(wd)));
            for (double v : exact) ASSERT_EQ(v, static_cast<double>(fine) * k) << what;
            std::vector<float> nan_row(k, 0.25f);
            std::uint32_t bits = 0x7F800001u;
            std::memcpy(&nan_row[40], &bits, 4);
            const auto with_nan = host(linear(from_vector(nan_row, {1, k}), from_vector(wv, {n, k}).to_dtype(wd)));
            for (double v : with_nan) ASSERT_TRUE(std::isnan(v)) << what;
            xv[3] = std::numeric_limits<double>::infinity();
            const auto with_inf = host(linear(from_vector(xv, {1, k}).to_dtype(DType::F32), from_vector(wv, {n, k}).to_dtype(wd)));
            xv[3] = 0.25;
            for (double v : with_inf) ASSERT_EQ(v, std::numeric_limits<double>::infinity()) << what;
        }
}

TEST(Matmul, FewRowsAgainstLargeWeightsMatchNaiveLoops) {
    for (SimdLevel level : levels()) {
        ScopedSimdLevel scoped(level);
        for (DType dt : {DType::F32, DType::BF16})
            for (std::size_t m : {1, 3}) {
                const std::size_t k = dt == DType::F32 ? 1027 : 2051, n = 1029;
                const auto av = rounded(random_values(m * k, 21), dt);
                const auto bv = rounded(random_values(k * n, 22), dt);
                for (Variant va : kVariants) {
                    const Tensor got = matmul(with_layout(av, {m, k}, dt, va), with_layout(bv, {k, n}, dt, Variant::Contiguous));
                    std::vector<double> want(m * n, 0.0);
                    for (std::size_t i = 0; i < m; ++i)
                        for (std::size_t p = 0; p < k; ++p)
                            for (std::size_t j = 0; j < n; ++j) want[i * n + j] += av[i * k + p] * bv[p * n + j];
                    const std::string what = std::string(dtype_name(dt)) + " m=" + std::to_string(m) + " " +
                                             variant_name(va) + " " + level_name(level);
                    expect_near(host(got), rounded(want, dt), tolerance(dt) * std::sqrt(double(k)) * 4, what);
                }
            }
    }
}

TEST(Matmul, InsidePoolTasksUsesItsOwnKernel) {
    const Tensor a = random_tensor({32, 48}, DType::F32, 1), b = random_tensor({48, 40}, DType::F32, 2);
    const auto want = host(matmul(a, b));
    std::vector<std::vector<double>> got(4);
    runtime::parallel_pool().for_each(4, [&](std::size_t i) { got[i] = host(matmul(a, b)); });
    for (const auto& g : got) expect_near(g, want, 1e-5, "pool task");
}

TEST(Matmul, FusedBf16LinearMatchesTheSeparateSteps) {
    if (!has_avx512_bf16()) GTEST_SKIP() << "no BF16 instructions";
    struct Case {
        const char* what;
        std::size_t batch, m, k, n;
        bool bias, gelu, scale, per_batch, residual;
        Variant x_layout;
    };
    const Case cases[] = {
        {"plain", 1, 5, 40, 24, false, false, false, false, false, Variant::Contiguous},
        {"bias", 1, 37, 64, 48, true, false, false, false, false, Variant::Contiguous},
        {"bias gelu", 1, 33, 96, 80, true, true, false, false, false, Variant::Contiguous},
        {"gate residual", 1, 19, 64, 32, true, false, true, false, true, Variant::Contiguous},
        {"everything, rows of a wider buffer", 1, 21, 48, 40, true, true, true, false, true, Variant::Narrowed},
        {"batches with their own gate", 3, 7, 32, 16, true, false, true, true, true, Variant::Contiguous},
    };
    for (const Case& c : cases) {
        const DType dt = DType::BF16;
        const Shape xs{c.batch, c.m, c.k};
        const auto xv = rounded(random_values(xs.elem_count(), 1), dt);
        const auto wv = rounded(random_values(c.n * c.k, 2, -0.3, 0.3), dt);
        const auto bv = rounded(random_values(c.n, 3), dt);
        const auto sv = rounded(random_values((c.per_batch ? c.batch : 1) * c.n, 4), dt);
        const auto rv = rounded(random_values(c.batch * c.m * c.n, 5), dt);
        LinearEpilogue e;
        if (c.bias) e.bias = from_vector(bv, {c.n}).to_dtype(dt);
        e.gelu_tanh = c.gelu;
        if (c.scale) e.scale = from_vector(sv, {c.per_batch ? c.batch : 1, 1, c.n}).to_dtype(dt);
        if (c.residual) e.residual = from_vector(rv, {c.batch, c.m, c.n}).to_dtype(dt);
        const Tensor got = linear_bf16_fused(with_layout(xv, xs, dt, c.x_layout), from_vector(wv, {c.n, c.k}).to_dtype(dt), e);
        ASSERT_TRUE(got.defined()) << c.what;
        EXPECT_EQ(got.shape(), (Shape{c.batch, c.m, c.n})) << c.what;
        std::vector<double> want(c.batch * c.m * c.n);
        for (std::size_t b = 0; b < c.batch; ++b)
            for (std::size_t i = 0; i < c.m; ++i)
                for (std::size_t j = 0; j < c.n; ++j) {
                    double y = c.bias ? bv[j] : 0.0;
                    for (std::size_t p = 0; p < c.k; ++p) y += xv[(b * c.m + i) * c.k + p] * wv[j * c.k + p];
                    if (c.gelu) y = 0.5 * y * (1 + std::tanh(0.7978845608028654 * (y + 0.044715 * y * y * y)));
                    if (c.scale) y *= sv[(c.per_batch ? b : 0) * c.n + j];
                    const std::size_t o = (b * c.m + i) * c.n + j;
                    want[o] = c.residual ? rv[o] + y : y;
                }
        expect_near(host(got), want, 2e-2, c.what);
    }
    // Shapes and dtypes it has no kernel for leave the work to the caller.
    const Tensor w = random_tensor({8, 16}, DType::BF16, 6);
    EXPECT_FALSE(linear_bf16_fused(random_tensor({4, 16}, DType::F32, 7), w, {}).defined());
    EXPECT_FALSE(linear_bf16_fused(random_tensor({4, 12}, DType::BF16, 7), w, {}).defined());
    EXPECT_FALSE(linear_bf16_fused(random_tensor({4, 16}, DType::BF16, 7), w, {.bias = random_tensor({7}, DType::BF16, 8)}).defined());
}

}  // namespace
}  // namespace tensor
