// Indexing, concatenation, slice assignment and padding against naive loops.

#include "platform/tensor/tests/reference.hpp"

namespace tensor {
namespace {
using namespace tensor::testing;

const DType kTypes[] = {DType::F32, DType::F16, DType::BF16, DType::I64};
const Variant kVariants[] = {Variant::Contiguous, Variant::Transposed, Variant::Narrowed};

std::string label(DType dt, Variant v, const std::string& extra = "") {
    return std::string(dtype_name(dt)) + " " + variant_name(v) + " " + extra;
}

TEST(Indexing, IndexSelectAndEmbedding) {
    const Shape s{4, 3, 5};
    const auto xv = random_values(s.elem_count(), 1, -4, 4);
    for (DType dt : kTypes)
        for (Variant v : kVariants)
            for (int dim : {0, 1, 2}) {
                const auto xr = rounded(xv, dt);
                const Tensor x = with_layout(xr, s, dt, v);
                const std::vector<std::uint32_t> ids = {2, 0, 2};
                const Tensor got = index_select(x, from_vector(ids), dim);
                std::vector<std::size_t> od = s.dims();
                od[static_cast<std::size_t>(dim)] = ids.size();
                const Shape os(od);
                std::vector<double> want(os.elem_count());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    auto idx = unravel(i, os);
                    idx[static_cast<std::size_t>(dim)] = ids[idx[static_cast<std::size_t>(dim)]];
                    want[i] = xr[ravel_broadcast(idx, s)];
                }
                EXPECT_EQ(host(got), want) << label(dt, v, std::to_string(dim));
            }
    const Tensor w = from_vector<float>({0, 1, 10, 11, 20, 21}, {3, 2});
    const Tensor e = embedding(from_vector<std::int64_t>({2, 0, 1, 2}, {2, 2}), w);
    EXPECT_EQ(e.shape(), Shape({2, 2, 2}));
    EXPECT_EQ(host(e), (std::vector<double>{20, 21, 0, 1, 10, 11, 20, 21}));
    expect_error([&] { index_select(w, from_vector<std::int64_t>({3}), 0); }, "index 3 out of range in index_select");
    expect_error([&] { index_select(w, from_vector<std::int64_t>({-1}), 0); }, "index -1 out of range");
    expect_error([&] { index_select(w, from_vector<float>({0}), 0); }, "unsupported dtype F32 for op index_select");
}

TEST(Indexing, GatherScatterAddIndexAdd) {
    const Shape s{3, 4};
    for (DType dt : kTypes)
        for (Variant v : kVariants) {
            const auto xr = rounded(random_values(12, 2, -4, 4), dt);
            const Tensor x = with_layout(xr, s, dt, v);
            // gather along 1 with ids [3, 2] (fewer columns than x has).
            const std::vector<std::int64_t> gi = {3, 0, 1, 1, 2, 3};
            const Tensor g = gather(x, from_vector(gi, {3, 2}), 1);
            std::vector<double> gw(6);
            for (std::size_t r = 0; r < 3; ++r)
                for (std::size_t c = 0; c < 2; ++c) gw[r * 2 + c] = xr[r * 4 + static_cast<std::size_t>(gi[r * 2 + c])];
            EXPECT_EQ(host(g), gw) << label(dt, v, "gather");
            // gather along 0.
            const std::vector<std::int64_t> g0 = {2, 0, 1, 0};
            EXPECT_EQ(host(gather(x, from_vector(g0, {1, 4}), 0)),
                      (std::vector<double>{xr[8], xr[1], xr[6], xr[3]}))
                << label(dt, v, "gather0");

            // scatter_add along 0 with repeated targets.
            const std::vector<std::int64_t> si = {0, 1, 0, 2, 0, 1, 2, 2};
            const auto srcv = rounded(random_values(8, 3, -1, 1), dt);
            const Tensor src = with_layout(srcv, {2, 4}, dt, v);
            const Tensor sa = scatter_add(x, from_vector(si, {2, 4}), src, 0);
            std::vector<double> sw = xr;
            for (std::size_t r = 0; r < 2; ++r)
                for (std::size_t c = 0; c < 4; ++c) sw[static_cast<std::size_t>(si[r * 4 + c]) * 4 + c] += srcv[r * 4 + c];
            expect_near(host(sa), dt == DType::I64 ? sw : rounded(sw, dt), tolerance(dt) * 4, label(dt, v, "scatter_add"));

            // index_add along 1 with a repeated id.
            const std::vector<std::uint32_t> ii = {3, 0, 3};
            const auto av = rounded(random_values(9, 4, -1, 1), dt);
            const Tensor ia = index_add(x, from_vector(ii), with_layout(av, {3, 3}, dt, v), 1);
            std::vector<double> iw = xr;
            for (std::size_t r = 0; r < 3; ++r)
                for (std::size_t j = 0; j < 3; ++j) iw[r * 4 + ii[j]] += av[r * 3 + j];
            expect_near(host(ia), dt == DType::I64 ? iw : rounded(iw, dt), tolerance(dt) * 4, label(dt, v, "index_add"));
            // Inputs are left alone.
            EXPECT_EQ(host(x), xr);
        }
    const Tensor x = zeros({2, 2});
    expect_error([&] { gather(x, from_vector<std::int64_t>({0, 5}, {1, 2}), 1); }, "index 5 out of range in gather");
    expect_error([&] { scatter_add(x, from_vector<std::int64_t>({0}, {1, 1}), zeros({1, 2}), 0); }, "shape mismatch in scatter_add");
    expect_error([&] { index_add(x, from_vector<std::int64_t>({0}), zeros({2, 2}), 0); }, "shape mismatch in index_add");
}

TEST(Indexing, OneHot) {
    const Tensor o = one_hot(from_vector<std::int64_t>({2, 0, 1, 2}, {2, 2}), 3);
    EXPECT_EQ(o.dtype(), DType::U8);
    EXPECT_EQ(o.shape(), Shape({2, 2, 3}));
    EXPECT_EQ(o.to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    expect_error([] { one_hot(from_vector<std::int64_t>({3}), 3); }, "index 3 out of range in one_hot");
}

TEST(Indexing, CatStackAndSliceAssignment) {
    for (DType dt : kTypes)
        for (Variant v : kVariants) {
            const auto av = rounded(random_values(6, 5, -4, 4), dt), bv = rounded(random_values(4, 6, -4, 4), dt);
            const Tensor a = with_layout(av, {2, 3}, dt, v), b = with_layout(bv, {2, 2}, dt, v);
            const Tensor c = cat({a, b}, 1);
            EXPECT_EQ(host(c), (std::vector<double>{av[0], av[1], av[2], bv[0], bv[1], av[3], av[4], av[5], bv[2], bv[3]}))
                << label(dt, v, "cat");
            const Tensor c0 = cat({a.t(), b.t()}, 0);
            EXPECT_EQ(c0.shape(), Shape({5, 2}));
            EXPECT_EQ(host(c0), host(c.t())) << label(dt, v, "cat0");
            const Tensor st = stack({a, a}, 1);
            EXPECT_EQ(st.shape(), Shape({2, 2, 3}));
            EXPECT_EQ(host(st.narrow(1, 1, 1).squeeze(1)), av);

            const Tensor sa = slice_assign(a, {{0, 2}, {1, 3}}, b);
            EXPECT_EQ(host(sa), (std::vector<double>{av[0], bv[0], bv[1], av[3], bv[2], bv[3]})) << label(dt, v, "assign");
            EXPECT_EQ(host(a), av);

            // slice_set writes in place; every view of the buffer sees it.
            const Tensor cache = zeros({2, 4}, dt);
            const Tensor view = cache.narrow(1, 1, 2);
            slice_set(cache, b, 1, 1);
            EXPECT_EQ(host(view), bv) << label(dt, v, "slice_set");
            EXPECT_EQ(host(cache).front(), 0.0);
        }
    expect_error([] { cat({zeros({2, 3}), zeros({3, 3})}, 1); }, "shape mismatch in cat, lhs: [2, 3], rhs: [3, 3]");
    expect_error([] { cat({zeros({2}), zeros({2}, DType::F16)}, 0); }, "dtype mismatch in cat");
    expect_error([] { slice_assign(zeros({2, 3}), {{0, 2}, {0, 4}}, zeros({2, 4})); }, "outside axis 1");
    expect_error([] { slice_set(zeros({2, 4}), zeros({2, 3}), 1, 2); }, "at offset 2");
    expect_error([] { slice_set(zeros({4, 2}).t(), zeros({2, 1}), 1, 0); }, "contiguous destination");
}

// Decoded 16-bit values, written out here rather than through the library.
double decode_half(std::uint16_t h, DType d) {
    if (d == DType::BF16) {
        const std::uint32_t u = std::uint32_t(h) << 16;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    const int sign = h >> 15, exp = (h >> 10) & 31, man = h & 1023;
    const double mag = exp == 31 ? (man ? NAN : INFINITY) : exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
    return sign ? -mag : mag;
}

// Rows written into a cache (slice_set) or a copy (slice_assign) of another
// float width: widening is exact, narrowing gives the nearest value of the
// destination (ties to an even last bit; past the largest finite value plus
// half a step, infinity), checked against the F64 source values.
TEST(Indexing, WritesAcrossFloatWidthsRoundToTheNearest) {
    std::vector<double> values = random_values(40, 77, -3, 3);
    const double specials[] = {1 + std::ldexp(1, -8), 1 + 3 * std::ldexp(1, -8), 1 + std::ldexp(1, -11),
                               1 + 3 * std::ldexp(1, -11), -1 - std::ldexp(1, -11), 1e-6, 3e-39, -0.0, 65519, 65520,
                               70000, 3.4e38, -INFINITY, NAN};
    values.insert(values.end(), std::begin(specials), std::end(specials));
    const std::size_t v = values.size();
    const DType widths[] = {DType::F32, DType::F16, DType::BF16};
    for (DType from : widths)
        for (DType to : widths) {
            if (from == to) continue;
            const std::string what = std::string(dtype_name(from)) + " into " + std::string(dtype_name(to));
            const Tensor src = from_vector(values, Shape{1, v}).to_dtype(from);
            const std::vector<double> exact = host(src);  // the source as it holds its values
            const Tensor cache = zeros({3, v}, to);
            slice_set(cache, src, 0, 1);
            const Tensor assigned = slice_assign(zeros({2, v}, to), {{1, 2}, {0, v}}, src);
            for (const Tensor& out : {cache.narrow(0, 1, 1), assigned.narrow(0, 1, 1)}) {
                const std::vector<double> got = host(out);
                EXPECT_EQ(host(cache.narrow(0, 0, 1)), std::vector<double>(v, 0.0)) << what;
                for (std::size_t i = 0; i < v; ++i) {
                    const double s = exact[i], r = got[i];
                    if (std::isnan(s)) {
                        EXPECT_TRUE(std::isnan(r)) << what << " at " << i;
                        continue;
                    }
                    if (to == DType::F32) {
                        EXPECT_EQ(r, s) << what << " at " << i;
                        continue;
                    }
                    const std::uint16_t bits = to == DType::BF16 ? out.contiguous().to_vec<bf16>()[i].bits
                                                                 : out.contiguous().to_vec<f16>()[i].bits;
                    ASSERT_EQ(decode_half(bits, to), r) << what << " at " << i;
                    EXPECT_EQ(std::signbit(r), std::signbit(s)) << what << " at " << i;
                    const double max = to == DType::BF16 ? decode_half(0x7f7f, to) : 65504.0;
                    const double half_step = to == DType::BF16 ? std::ldexp(1, 127 - 8) : 16.0;
                    if (std::fabs(s) >= max + half_step) {
                        EXPECT_TRUE(std::isinf(r)) << what << " at " << i << ": " << s;
                        continue;
                    }
                    ASSERT_TRUE(std::isfinite(r)) << what << " at " << i << ": " << s;
                    const std::uint16_t mag = bits & 0x7fff;
                    for (int step : {-1, 1}) {
                        if (mag == 0 && step < 0) continue;
                        const double neighbour = decode_half(static_cast<std::uint16_t>(bits + step), to);
                        if (!std::isfinite(neighbour)) continue;
                        const double mine = std::fabs(r - s), theirs = std::fabs(neighbour - s);
                        EXPECT_LE(mine, theirs) << what << " at " << i << ": " << s << " -> " << r;
                        if (mine == theirs && mine > 0) {
                            EXPECT_EQ(bits & 1, 0) << what << " tie at " << i << ": " << s;
                        }
                    }
                }
            }
        }
    expect_error([] { slice_set(zeros({2, 4}), zeros({2, 1}, DType::I64), 1, 0); }, "dtype mismatch in slice_set");
}

TEST(Indexing, PaddingWithZerosAndEdges) {
    for (DType dt : kTypes)
        for (Variant v : kVariants) {
            const auto xv = rounded(random_values(6, 7, -4, 4), dt);
            const Tensor x = with_layout(xv, {2, 3}, dt, v);
            EXPECT_EQ(host(pad_with_zeros(x, 1, 1, 2)),
                      (std::vector<double>{0, xv[0], xv[1], xv[2], 0, 0, 0, xv[3], xv[4], xv[5], 0, 0}))
                << label(dt, v);
            EXPECT_EQ(host(pad_with_same(x, 1, 2, 1)),
                      (std::vector<double>{xv[0], xv[0], xv[0], xv[1], xv[2], xv[2], xv[3], xv[3], xv[3], xv[4], xv[5], xv[5]}))
                << label(dt, v);
            EXPECT_EQ(host(pad_with_same(x, 0, 1, 0)),
                      (std::vector<double>{xv[0], xv[1], xv[2], xv[0], xv[1], xv[2], xv[3], xv[4], xv[5]}));
        }
    expect_error([] { pad_with_same(zeros({0, 2}), 0, 1, 0); }, "empty axis");
}

}  // namespace
}  // namespace tensor
