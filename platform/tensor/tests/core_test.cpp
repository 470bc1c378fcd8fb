// Construction, views, dtype conversion and device refusals.

#include "platform/tensor/memory.hpp"
#include "platform/tensor/tests/reference.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tensor {
namespace {
using namespace tensor::testing;

TEST(Construction, FillsAndRanges) {
    EXPECT_EQ(host(zeros({2, 3})), std::vector<double>(6, 0.0));
    EXPECT_EQ(host(ones({2}, DType::BF16)), (std::vector<double>{1, 1}));
    EXPECT_EQ(host(full(2.5, {3}, DType::F16)), (std::vector<double>{2.5, 2.5, 2.5}));
    EXPECT_EQ(host(full(7, {2}, DType::U32)), (std::vector<double>{7, 7}));
    EXPECT_EQ(host(eye(2)), (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(host(arange(0, 5)), (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(arange(0, 5).dtype(), DType::I64);
    EXPECT_EQ(host(arange(5, 0, -2)), (std::vector<double>{5, 3, 1}));
    EXPECT_EQ(arange(0, 0).elem_count(), 0u);
    EXPECT_EQ(scalar(3).rank(), 0u);
    EXPECT_EQ(scalar(3).to_scalar<float>(), 3.0f);

    // Repeated single-precision addition accumulates rounding like a float loop.
    std::vector<float> want;
    for (float x = 0.0f; x < 1.0f; x += 0.1f) want.push_back(x);
    EXPECT_EQ(arange_f32_by_addition(0.0f, 1.0f, 0.1f).to_vec<float>(), want);
    expect_error([] { arange(0, 1, 0); }, "arange");
}

TEST(Construction, ReusedLargeBuffersStartClean) {
    // Large buffers are recycled; a zero-filled tensor must not see old data.
    for (int round = 0; round < 3; ++round) {
        { const Tensor filled = full(7.0, {1u << 19}); }
        const Tensor z = zeros({1u << 19});
        const auto v = z.to_vec<float>();
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }));
        const Tensor f = full(-3.0, {1u << 19}, DType::BF16);
        EXPECT_EQ(host(f.narrow(0, (1u << 19) - 1, 1)), (std::vector<double>{-3}));
    }
}

TEST(Construction, HostRoundTripChecksDtypeAndSize) {
    const Tensor t = from_vector<std::int64_t>({1, -2, 3}, {3});
    EXPECT_EQ(t.to_vec<std::int64_t>(), (std::vector<std::int64_t>{1, -2, 3}));
    expect_error([&] { t.to_vec<float>(); }, "unexpected dtype, expected: F32, got: I64");
    expect_error([] { from_vector<float>({1, 2, 3}, {2, 2}); }, "do not make a tensor of shape [2, 2]");
    expect_error([&] { t.to_scalar<std::int64_t>(); }, "to_scalar");
}

TEST(Views, ShareStorageAndIndexCorrectly) {
    const Tensor x = arange(0, 24, 1, DType::F32).reshape({2, 3, 4});
    struct Case {
        const char* name;
        Tensor view;
        Shape shape;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"narrow", x.narrow(2, 1, 2), {2, 3, 2}, {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}},
        {"transpose", x.transpose(0, 2).narrow(0, 0, 1), {1, 3, 2}, {0, 12, 4, 16, 8, 20}},
        {"permute", x.permute({2, 0, 1}).narrow(0, 3, 1), {1, 2, 3}, {3, 7, 11, 15, 19, 23}},
        {"get", x.get(1).get(2), {4}, {20, 21, 22, 23}},
        {"unsqueeze", x.get(0).get(0).unsqueeze(0), {1, 4}, {0, 1, 2, 3}},
        {"squeeze", x.narrow(1, 1, 1).squeeze(1).narrow(1, 0, 1), {2, 1}, {4, 16}},
        {"broadcast", x.get(0).get(0).narrow(0, 0, 2).broadcast_as({2, 2}), {2, 2}, {0, 1, 0, 1}},
        {"unfold", arange(0, 6, 1, DType::F32).unfold(0, 3, 2), {2, 3}, {0, 1, 2, 2, 3, 4}},
        {"reshape-infer", x.reshape({kInfer, 12}).narrow(1, 10, 2), {2, 2}, {10, 11, 22, 23}},
        {"flatten", x.flatten(0, 1).narrow(0, 5, 1), {1, 4}, {20, 21, 22, 23}},
        {"t", x.get(0).t().narrow(0, 3, 1), {1, 3}, {3, 7, 11}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.shape(), c.shape) << c.name;
        EXPECT_EQ(host(c.view), c.values) << c.name;
        if (std::string(c.name) != "unfold") {
            EXPECT_TRUE(c.view.shares_storage(x)) << c.name;
        }
    }
    // Reshaping a strided view copies; a contiguous one does not.
    EXPECT_FALSE(x.transpose(0, 1).reshape({6, 4}).shares_storage(x));
    EXPECT_TRUE(x.reshape({6, 4}).shares_storage(x));
    EXPECT_TRUE(x.contiguous().shares_storage(x));
    EXPECT_TRUE(x.transpose(0, 1).contiguous().is_contiguous());
    // Empty narrows and zero-size axes.
    EXPECT_EQ(x.narrow(1, 3, 0).elem_count(), 0u);
    EXPECT_EQ(host(x.narrow(1, 3, 0).contiguous()).size(), 0u);
}

TEST(Views, ChunkAndSplit) {
    const Tensor x = arange(0, 10, 1, DType::F32);
    const auto parts = x.chunk(3, 0);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].dims(), (std::vector<std::size_t>{4}));
    EXPECT_EQ(parts[2].dims(), (std::vector<std::size_t>{2}));
    EXPECT_EQ(host(parts[2]), (std::vector<double>{8, 9}));
    const auto s = x.split({3, 7}, 0);
    EXPECT_EQ(host(s[1]).front(), 3.0);
    expect_error([&] { x.split({3, 3}, 0); }, "split");
}

TEST(Views, ErrorsNameTheOperationAndShapes) {
    const Tensor x = zeros({4, 5});
    expect_error([&] { x.narrow(1, 3, 3); }, "narrow invalid args start + len > dim_len: [4, 5], dim: 1, start: 3, len: 3");
    expect_error([&] { x.reshape({3, 7}); }, "shape mismatch in reshape, lhs: [4, 5], rhs: [3, 7]");
    expect_error([&] { x.reshape({3, kInfer}); }, "cannot infer");
    expect_error([&] { x.reshape({kInfer, kInfer}); }, "more than one inferred axis");
    const std::size_t two = 2;
    EXPECT_EQ(x.reshape({two, kInfer}).shape(), Shape({2, 10}));
    expect_error([&] { x.transpose(0, 2); }, "dimension 2 out of range for shape [4, 5] in transpose");
    expect_error([&] { x.broadcast_as({4, 3}); }, "cannot broadcast [4, 5] to [4, 3]");
    expect_error([&] { x.dims3(); }, "unexpected rank, expected: 3, got: 2 ([4, 5])");
    expect_error([&] { x.permute({0, 0}); }, "permute");
    auto [a, b] = x.dims2();
    EXPECT_EQ(a * 10 + b, 45u);
    EXPECT_EQ(x.dim(-1), 5u);
}

TEST(Conversion, RoundsToNearestEvenAndQuietsNan) {
    struct Case {
        float in;
        DType to;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {1.0f, DType::BF16, 0x3f80},
        {1.00390625f, DType::BF16, 0x3f80},    // halfway, to even (down)
        {1.01171875f, DType::BF16, 0x3f82},    // halfway, to even (up)
        {1.0f + 0x1p-8f + 0x1p-20f, DType::BF16, 0x3f81},
        {-0.0f, DType::BF16, 0x8000},
        {3.4e38f, DType::BF16, 0x7f80},  // rounds over the top to infinity
        {1.0f, DType::F16, 0x3c00},
        {1.0f + 0x1p-11f, DType::F16, 0x3c00},  // halfway, to even
        {1.0f + 3 * 0x1p-11f, DType::F16, 0x3c02},
        {65520.0f, DType::F16, 0x7c00},
        {6e-8f, DType::F16, 0x0001},  // subnormal
    };
    for (const auto& c : cases) {
        const Tensor t = from_vector<float>({c.in}, {1}).to_dtype(c.to);
        const std::uint16_t got = c.to == DType::BF16 ? t.to_vec<bf16>()[0].bits : t.to_vec<f16>()[0].bits;
        EXPECT_EQ(got, c.bits) << c.in << " to " << dtype_name(c.to);
    }
    // A signalling NaN comes out quiet.
    float snan;
    const std::uint32_t snan_bits = 0x7f800001u;
    std::memcpy(&snan, &snan_bits, 4);
    const auto b = from_vector<float>({snan}, {1}).to_dtype(DType::BF16).to_vec<bf16>()[0].bits;
    EXPECT_EQ(b & 0x7fc0, 0x7fc0);
    const auto h = from_vector<float>({snan}, {1}).to_dtype(DType::F16).to_vec<f16>()[0].bits;
    EXPECT_EQ(h & 0x7e00, 0x7e00);
}

TEST(Conversion, BetweenEveryPairOfTypes) {
    const std::vector<double> v = {0, 1, 2, 3, 100, 7};
    EXPECT_EQ(dtype_from_safetensors_name("F6_E2M3"), DType::F6E2M3);
    EXPECT_FALSE(dtype_from_safetensors_name("F8_E5M2").has_value());
    for (DType from : {DType::U8, DType::U32, DType::I16, DType::I32, DType::I64, DType::BF16, DType::F16,
                       DType::F32, DType::F64, DType::F8E4M3}) {
        for (DType to : {DType::U8, DType::U32, DType::I16, DType::I32, DType::I64, DType::BF16, DType::F16,
                         DType::F32, DType::F64, DType::F8E4M3}) {
            const auto got = host(from_vector(v, {6}).to_dtype(from).to_dtype(to));
            // 100 is not exact in F8E4M3 (96 or 104 apart); everything else is.
            auto want = v;
            if (from == DType::F8E4M3 || to == DType::F8E4M3) want[4] = 96;
            EXPECT_EQ(got, want) << dtype_name(from) << " -> " << dtype_name(to);
        }
    }
    // Float to integer saturates; NaN becomes 0.
    const auto sat = from_vector<float>({300.0f, -5.0f, std::nanf("")}, {3}).to_dtype(DType::U8).to_vec<std::uint8_t>();
    EXPECT_EQ(sat, (std::vector<std::uint8_t>{255, 0, 0}));
    // Strided sources convert in logical order.
    const Tensor m = from_vector<float>({1, 2, 3, 4}, {2, 2}).t();
    EXPECT_EQ(host(m.to_dtype(DType::BF16)), (std::vector<double>{1, 3, 2, 4}));
}

TEST(Conversion, Float8) {
    struct Case {
        float in;
        float e4m3;
    };
    const Case cases[] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {448.0f, 448.0f}, {460.0f, 448.0f}, {0.001953125f, 0.001953125f},
                          {-3.3f, -3.25f}, {1.0625f, 1.0f} /* tie to even */, {1.1875f, 1.25f}};
    for (const auto& c : cases)
        EXPECT_EQ(from_vector<float>({c.in}, {1}).to_dtype(DType::F8E4M3).to_dtype(DType::F32).to_vec<float>()[0],
                  c.e4m3)
            << c.in;
    // Past the largest finite value E4M3 has only NaN.
    EXPECT_TRUE(std::isnan(host(from_vector<float>({500.0f}, {1}).to_dtype(DType::F8E4M3))[0]));
    EXPECT_EQ(host(from_vector<float>({0.25f, 8.0f}, {2}).to_dtype(DType::F8E8M0)), (std::vector<double>{0.25, 8}));
}

TEST(Conversion, PackedPlaceholderTypesHoldBytesOnly) {
    EXPECT_EQ(dtype_size(DType::F4), 0u);
    EXPECT_EQ(dtype_bits(DType::F6E2M3), 6u);
    EXPECT_EQ(storage_bytes(DType::F4, 5), 3u);
    const std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x56, 0x78};
    const Tensor f4 = from_bytes(bytes.data(), bytes.size(), DType::F4, {2, 4});
    EXPECT_EQ(f4.elem_count(), 8u);
    EXPECT_EQ(dtype_name(f4.dtype()), "F4");
    const Tensor c = f4.copy();
    EXPECT_EQ(std::memcmp(c.raw_data(), bytes.data(), 4), 0);
    EXPECT_EQ(std::memcmp(f4.narrow(0, 1, 1).raw_data(), bytes.data() + 2, 2), 0);
    expect_error([&] { f4.to_dtype(DType::F32); }, "unsupported dtype F4 for op to_dtype");
    expect_error([&] { add(f4, f4); }, "unsupported dtype F4 for op add");
    expect_error([&] { cat({f4, f4}, 0); }, "unsupported dtype F4 for op copy");
    expect_error([&] { f4.t().contiguous(); }, "copy only supports contiguous tensors");
    expect_error([&] { from_bytes(bytes.data(), 3, DType::F6E3M2, {5}); }, "do not make a tensor");
    EXPECT_EQ(from_bytes(bytes.data(), 3, DType::F6E3M2, {4}).elem_count(), 4u);
}

TEST(Devices, AcceleratorsAreRefusedByName) {
    EXPECT_EQ(Device::cuda(1).to_string(), "cuda:1");
    expect_error([] { zeros({2}, DType::F32, Device::cuda(0)); }, "CUDA support not compiled");
    expect_error([] { zeros({2}).to_device(Device::metal(0)); }, "Metal support not compiled");
    // A tensor tagged with a CUDA device (as a custom storage could be) is
    // refused by every operation by name.
    auto storage = Storage::borrow(DType::F32, zeros({2}).raw_data(), 8, nullptr, Device::cuda(0));
    const Tensor on_cuda(storage, Layout(Shape{2}));
    expect_error([&] { exp(on_cuda); }, "no cuda implementation for exp");
    expect_error([&] { add(on_cuda, on_cuda); }, "no cuda implementation for add");
    expect_error([&] { add(on_cuda, zeros({2})); }, "device mismatch in add, lhs: cuda:0, rhs: cpu");
    expect_error([&] { on_cuda.to_device(Device::cpu()); }, "no cuda implementation for to_device");
    EXPECT_TRUE(on_cuda.to_device(Device::cuda(0)).shares_storage(on_cuda));
    auto metal = Storage::borrow(DType::F32, zeros({2}).raw_data(), 8, nullptr, Device::metal(0));
    expect_error([&] { softmax_last_dim(Tensor(metal, Layout(Shape{2}))); }, "no metal implementation for softmax");
}

TEST(Memory, ReportsPhysicalMemory) {
    const SystemMemory m = system_memory();
    EXPECT_GT(m.total, 1u << 20);
    EXPECT_LE(m.available, m.total);
    EXPECT_EQ(system_memory().total, m.total);
}

TEST(Random, SeededGeneratorsRepeatAndDistributionsLookRight) {
    Generator a(7), b(7);
    EXPECT_EQ(host(randn({16}, 0, 1, DType::F32, &a)), host(randn({16}, 0, 1, DType::F32, &b)));
    Generator g(1);
    const auto u = host(rand({10000}, 2.0, 3.0, DType::F32, &g));
    double mean = 0;
    for (double x : u) {
        EXPECT_GE(x, 2.0);
        EXPECT_LE(x, 3.0);
        mean += x / u.size();
    }
    EXPECT_NEAR(mean, 2.5, 0.02);
    const auto n = host(randn({10000}, 1.0, 2.0, DType::BF16, &g));
    double m = 0, sq = 0;
    for (double x : n) m += x / n.size();
    for (double x : n) sq += (x - m) * (x - m) / n.size();
    EXPECT_NEAR(m, 1.0, 0.1);
    EXPECT_NEAR(std::sqrt(sq), 2.0, 0.1);
    // Unseeded draws differ from call to call.
    EXPECT_NE(host(randn({8}, 0, 1)), host(randn({8}, 0, 1)));
    expect_error([] { randn({2}, 0, 1, DType::I64); }, "unsupported dtype I64 for op randn");
}

}  // namespace
}  // namespace tensor
