#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/tests/support.hpp"
#include "platform/tensor/ops.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

TEST(UnquantLinear, ForwardMatchesNaiveLinearForEveryBatchRank) {
    struct Case {
        Shape x;
        bool bias;
        Shape out;
    };
    const Case cases[] = {
        {{3, 4}, true, {3, 8}},
        {{2, 3, 4}, true, {2, 3, 8}},
        {{1, 2, 3, 4}, false, {1, 2, 3, 8}},
        {{5, 4}, false, {5, 8}},
    };
    const Tensor w = random_tensor({8, 4}, 1);
    const Tensor b = random_tensor({8}, 2);
    for (const Case& c : cases) {
        const Tensor x = random_tensor(c.x, 3);
        UnquantLinear layer(w, c.bias ? std::optional(b) : std::nullopt);
        const Tensor y = layer.forward(x);
        EXPECT_EQ(y.shape(), c.out) << c.x.to_string();
        const std::size_t rows = x.elem_count() / 4;
        const auto bv = b.to_vec<float>();
        const auto ref = naive_linear(x.to_vec<float>(), w.to_vec<float>(), c.bias ? &bv : nullptr, rows, 4, 8);
        EXPECT_LT(max_abs_diff(y.contiguous().to_vec<float>(), ref), 1e-5) << c.x.to_string();
    }
}

}  // namespace
}  // namespace velto_nimbrel_quant

#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"
#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace velto_nimbrel_quant {
namespace {

using namespace quant_test;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

// torch writes the weights and its F.linear output; our layer reads the same file.
TEST(UnquantLinear, MatchesTorchLinearOnWeightsTorchWrote) {
    const std::string py = pv_testing::system_python();
    if (py.empty()) GTEST_SKIP() << "no system python";
    pv_testing::TempDir dir;
    const std::string script = R"(
import sys, torch
from torch.nn import functional as F
torch.manual_seed(0)
def save(path, tensors):
    # A safetensors file by hand: header JSON, then the raw little-endian data.
    import json, struct
    header, blobs, off = {}, [], 0
    for k, t in tensors.items():
        b = t.contiguous().numpy().tobytes()
        header[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [off, off + len(b)]}
        blobs.append(b); off += len(b)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h))); f.write(h)
        for b in blobs: f.write(b)
w = torch.randn(24, 40); b = torch.randn(24); x = torch.randn(2, 5, 40)
save(sys.argv[1] + "/model.safetensors", {"proj.weight": w, "proj.bias": b, "x": x})
save(sys.argv[1] + "/ref.safetensors", {"y": F.linear(x, w, b)})
)";
    pv_testing::write_text(dir / "make.py", script);
    ASSERT_EQ(std::system((py + " " + (dir / "make.py").string() + " " + dir.path().string()).c_str()), 0);
    const ShardedWeights vb = safetensors_mmap_load_b({dir / "model.safetensors"}, DType::F32, tensor::Device::cpu());
    const QuantMethodHandle layer = quantized_linear(40, 24, std::nullopt, vb.push_prefix("proj"));
    ASSERT_EQ(layer->name(), "unquant-linear");
    const Tensor x = vb.get_unchecked_dtype("x", DType::F32);
    const Tensor y = layer->forward_with_act_cast(x);
    const Tensor ref = tensor::MmapedSafetensors(dir / "ref.safetensors").load("y");
    EXPECT_EQ(y.shape(), ref.shape());
    EXPECT_LT(max_abs_diff(y.contiguous().to_vec<float>(), ref.to_vec<float>()), 1e-4);
}

TEST(UnquantLinear, GatherForwardPicksEachTokensExperts) {
    const Tensor w = random_tensor({4, 8, 16}, 5);
    UnquantLinear layer(w, std::nullopt);
    const Tensor ids = tensor::from_vector<std::uint32_t>({0, 3, 2, 2, 1, 0}, Shape{3, 2});
    const Tensor x = random_tensor({3, 1, 16}, 6);
    const Tensor y = layer.gather_forward(x, ids);
    ASSERT_EQ(y.shape(), (Shape{3, 2, 8}));
    const auto wv = w.to_vec<float>(), xv = x.to_vec<float>(), yv = y.contiguous().to_vec<float>();
    const auto idv = ids.to_vec<std::uint32_t>();
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t j = 0; j < 2; ++j) {
            const std::vector<float> xe(xv.begin() + t * 16, xv.begin() + (t + 1) * 16);
            const std::vector<float> we(wv.begin() + idv[t * 2 + j] * 128, wv.begin() + (idv[t * 2 + j] + 1) * 128);
            const auto ref = naive_linear(xe, we, nullptr, 1, 16, 8);
            const std::vector<float> got(yv.begin() + (t * 2 + j) * 8, yv.begin() + (t * 2 + j + 1) * 8);
            EXPECT_LT(max_abs_diff(got, ref), 1e-5);
        }
    const Tensor x5 = random_tensor({1, 3, 1, 1, 16}, 7);
    EXPECT_EQ(layer.gather_forward(x5, ids.reshape(Shape{1, 3, 2})).shape(), (Shape{1, 3, 2, 8}));
    EXPECT_EQ(error_of([&] { layer.gather_forward(random_tensor({3, 2, 16}, 8), ids); }),
              "UnquantLinear::gather_forward: unsupported input shape [3, 2, 16]");
}

TEST(UnquantLinear, DeltaMakesANewLayerAndStatsTrackInputs) {
    const Tensor w = random_tensor({8, 4}, 9);
    auto layer = std::make_shared<UnquantLinear>(w, std::nullopt);
    EXPECT_THROW(layer->add_delta_w(random_tensor({4, 8}, 1)), base::Error);
    const Tensor delta = random_tensor({8, 4}, 10);
    const QuantMethodHandle merged = layer->add_delta_w(delta);
    EXPECT_EQ(merged->dequantize_weight().to_vec<float>(), (w + delta).to_vec<float>());
    EXPECT_EQ(layer->dequantize_weight().to_vec<float>(), w.to_vec<float>());
    EXPECT_FALSE(layer->unquantized_weight_bias()->bias);

    EXPECT_EQ(error_of([&] { layer->end_stats_tracking(); }), "`unquant-linear` does not support tracking stats.");
    layer->begin_stats_tracking();
    const Tensor x1 = random_tensor({2, 3, 4}, 11), x2 = random_tensor({5, 4}, 12);
    layer->forward(x1);
    layer->forward(x2);
    // Column sums of squares over all rows, scaled by 1 / row_counts (8) times ncalls (2).
    std::vector<double> acc(4, 0.0);
    for (const Tensor& x : {x1, x2}) {
        const auto v = x.to_vec<float>();
        for (std::size_t i = 0; i < v.size(); ++i) acc[i % 4] += double(v[i]) * v[i];
    }
    const auto imatrix = layer->end_stats_tracking().to_vec<float>();
    for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(imatrix[c], acc[c] / 8.0 * 2.0, 1e-4);
    EXPECT_EQ(error_of([&] { layer->forward(x1); }), "Layer stats were dinitialized!");
    layer->begin_stats_tracking();
    layer->forward(x2);
    EXPECT_EQ(layer->end_stats_tracking().shape(), Shape{4});
    EXPECT_THROW(ImatrixLayerStats::create(random_tensor({4}, 1), tensor::Device::cpu()), base::Error);
}

TEST(CpuHelpers, HalfPrecisionProductKeepsLargeScoresFinite) {
    // Each product term is 200 * 200 = 40000; two of them overflow half precision.
    const Tensor a = tensor::full(200.0, {1, 2});
    const Tensor b = tensor::full(200.0, {2, 1});
    const Tensor y = matmul_cpu_f16(a, b);
    EXPECT_EQ(y.dtype(), DType::F32);
    EXPECT_EQ(y.to_vec<float>(), std::vector<float>{80000.0f});
    // Operands are rounded to half precision: 1 + 2^-12 becomes 1.
    const Tensor c = tensor::full(1.0 + std::ldexp(1.0, -12), {1, 1});
    EXPECT_EQ(matmul_cpu_f16(c, c).to_vec<float>(), std::vector<float>{1.0f});
    EXPECT_EQ(matmul_cpu_f16(a.to_dtype(DType::BF16), b.to_dtype(DType::BF16)).dtype(), DType::BF16);
    EXPECT_EQ(matmul_affine_mul(a, b, 0.5).to_vec<float>(), std::vector<float>{40000.0f});
    EXPECT_EQ(cublaslt_for_device(tensor::Device::cpu()), nullptr);
}

TEST(CpuHelpers, ConvolutionsComputeInF32AndKeepTheInputDtype) {
    const Conv2dLayer conv{random_tensor({3, 2, 3, 3}, 1, DType::BF16), random_tensor({3}, 2, DType::BF16), {}};
    const Tensor x = random_tensor({1, 2, 5, 5}, 3, DType::BF16);
    const Tensor y = conv2d_forward_cpu_f32(conv, x);
    EXPECT_EQ(y.dtype(), DType::BF16);
    const Tensor ref = tensor::conv2d(x.to_dtype(DType::F32), conv.weight.to_dtype(DType::F32),
                                      conv.bias->to_dtype(DType::F32));
    EXPECT_EQ(y.to_vec<tensor::bf16>().size(), ref.elem_count());
    EXPECT_LT(max_abs_diff(y.to_dtype(DType::F32).to_vec<float>(), ref.to_dtype(DType::BF16).to_dtype(DType::F32).to_vec<float>()), 1e-6);
    const Conv1dLayer c1{random_tensor({4, 2, 3}, 4), std::nullopt, {}};
    EXPECT_EQ(conv_forward_cpu_f32(c1, random_tensor({1, 2, 9}, 5, DType::F16)).dtype(), DType::F16);
}

}  // namespace
}  // namespace velto_nimbrel_quant
