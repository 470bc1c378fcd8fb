// Layer constructors over in-memory weight maps; the gated MLP against torch.

#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-core/layers/mlp.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "velto-nimbrel-core/gguf/content.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"
#include "platform/tensor/random.hpp"
#include "tools/gguf_writer/gguf_writer.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::layers {
namespace {

using tensor::DType;
using tensor::Tensor;
namespace vq = velto_nimbrel_quant;

vq::ShardedWeights weights(std::map<std::string, Tensor, std::less<>> tensors) {
    return vq::ShardedWeights(std::make_unique<vq::TensorMapProvider>(std::move(tensors)), DType::F32,
                              tensor::Device::cpu());
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}

TEST(Loaders, Conv3dReadsEitherLayout) {
    tensor::Generator g(1);
    const Tensor w = tensor::randn({4, 3, 2, 2, 2}, 0, 1, DType::F32, &g);
    const auto a = load_conv3d(3, 4, {2, 2, 2}, {0, 2, 1, 1}, weights({{"p.weight", w}}).push_prefix("p"));
    const auto b = load_conv3d(3, 4, {2, 2, 2}, {0, 2, 1, 1},
                               weights({{"p.weight", w.permute({0, 2, 3, 4, 1}).contiguous()}}).push_prefix("p"));
    EXPECT_EQ(a.kernel0.to_vec<float>(), b.kernel0.to_vec<float>());
    EXPECT_EQ(a.weight().to_vec<float>(), w.to_vec<float>());
    const auto vb = weights({{"p.weight", w}}).push_prefix("p");
    const std::string absent = error_of([&] { load_conv3d(3, 4, {2, 2, 2}, {}, weights({}).push_prefix("p")); });
    EXPECT_FALSE(absent.empty());
    const std::string neither = error_of([&] { load_conv3d(3, 5, {2, 2, 2}, {}, vb); });
    EXPECT_NE(neither.find("[5, 2, 2, 2, 3]"), std::string::npos) << neither;
}

TEST(Loaders, NormsAndTheirOptionalParts) {
    const auto vb = weights({{"n.weight", tensor::zeros({128})}, {"n.bias", tensor::ones({128})},
                             {"m.weight", tensor::ones({100})}, {"m.bias", tensor::ones({100})}});
    const auto unit = load_rms_norm_optional_scale(8, 1e-6, false, weights({}));
    EXPECT_EQ(unit.weight.to_vec<float>(), std::vector<float>(8, 1.0f));
    const auto plus = load_rms_norm_plus_one(128, 1e-6, vb.push_prefix("n"));
    EXPECT_EQ(plus.weight_plus_one.to_vec<float>(), std::vector<float>(128, 1.0f));
    EXPECT_NO_THROW(load_group_norm(32, 128, 1e-5, vb.push_prefix("n")));
    EXPECT_EQ(error_of([&] { load_group_norm(32, 100, 1e-5, vb.push_prefix("m")); }),
              "GroupNorm: num_groups (32) must divide num_channels (100)");
    const auto ln = load_layer_norm_optional_bias(8, 1e-5, false, weights({{"weight", tensor::ones({8})}}));
    EXPECT_FALSE(ln.bias);
    const Tensor x = tensor::arange(0, 8, 1, DType::F32).reshape({1, 8});
    const auto y = ln.forward(x).to_vec<float>();
    EXPECT_NEAR(y[0], -3.5 / std::sqrt(5.25 + 1e-5), 1e-5);
    EXPECT_THROW(load_rms_norm(7, 1e-6, vb.push_prefix("n")), base::Error);
    const auto emb = load_embedding(3, 2, weights({{"weight", tensor::arange(0, 6, 1, DType::F32).reshape({3, 2})}}));
    EXPECT_EQ(emb.forward(tensor::from_vector<std::uint32_t>({2, 0}, {2})).to_vec<float>(), (std::vector<float>{4, 5, 0, 1}));
}

// The GGUF dense layer read from a file our writer makes: its product with the
// quantised weight is x·Wᵀ + b over the dequantised weight, in any block type.
TEST(Loaders, GgufLinearFromFile) {
    struct Case {
        tensor::GgmlDType weight_type, bias_type;
    };
    constexpr std::size_t out = 5, in = 256, rows = 3;
    const Case cases[] = {{tensor::GgmlDType::F32, tensor::GgmlDType::F32},
                          {tensor::GgmlDType::Q8_0, tensor::GgmlDType::F32},
                          {tensor::GgmlDType::Q4K, tensor::GgmlDType::F16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.weight_type));
        tensor::Generator g(7);
        const Tensor w = tensor::randn({out, in}, 0, 1, DType::F32, &g);
        const Tensor b = tensor::randn({out}, 0, 1, DType::F32, &g);
        const Tensor x = tensor::randn({rows, in}, 0, 1, DType::F32, &g);
        pv_testing::TempDir dir;
        gguf_writer::GgufWriter writer;
        writer.add("general.architecture", "phi2");
        writer.add_tensor("output.weight", w, c.weight_type);
        writer.add_tensor("output.bias", b, c.bias_type);
        writer.add_tensor("lonely.weight", w, c.weight_type);
        writer.write(dir / "m.gguf");
        auto files = gguf::open_gguf_shards({dir / "m.gguf"});

        const GgufLinear l = load_gguf_linear(files.content, "output", tensor::Device::cpu());
        EXPECT_EQ(l.dtype, DType::F32);
        EXPECT_EQ(l.bias.dtype(), DType::F32);
        ASSERT_EQ(l.weight->shape(), (tensor::Shape{out, in}));
        const auto wq = tensor::QTensor::quantize(w, c.weight_type).dequantize().to_vec<float>();
        const auto bq = tensor::QTensor::quantize(b, c.bias_type).dequantize().to_vec<float>();
        EXPECT_EQ(l.bias.to_vec<float>(), bq);
        const auto xv = x.to_vec<float>();
        const auto y = (tensor::qmatmul(x, *l.weight) + l.bias).to_vec<float>();
        ASSERT_EQ(y.size(), rows * out);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t o = 0; o < out; ++o) {
                double want = bq[o];
                for (std::size_t k = 0; k < in; ++k) want += double(xv[r * in + k]) * wq[o * in + k];
                // Quantised products also quantise x to 8 bits.
                EXPECT_NEAR(y[r * out + o], want, c.weight_type == tensor::GgmlDType::F32 ? 1e-3 : 0.25);
            }
        }
        EXPECT_EQ(error_of([&] { load_gguf_linear(files.content, "lonely", tensor::Device::cpu()); }),
                  "Cannot find tensor info for lonely.bias");
        EXPECT_EQ(error_of([&] { load_gguf_linear(files.content, "missing", tensor::Device::cpu()); }),
                  "Cannot find tensor info for missing.weight");
    }
}

TEST(Mlp, GatedForwardMatchesTorchAndMergedWeightsSplitInHalves) {
    const std::size_t h = 16, i = 24;
    tensor::Generator g(7);
    const Tensor gate = tensor::randn({i, h}, 0, 0.3, DType::F32, &g), up = tensor::randn({i, h}, 0, 0.3, DType::F32, &g),
                 down = tensor::randn({h, i}, 0, 0.3, DType::F32, &g), x = tensor::randn({2, 3, h}, 0, 1, DType::F32, &g);
    const auto vb = weights({{"mlp.gate_proj.weight", gate}, {"mlp.up_proj.weight", up}, {"mlp.down_proj.weight", down},
                             {"mlp.gate_up_proj.weight", tensor::cat({gate, up}, 0)}});
    const Activation gelu{Activation::Kind::GeluPytorchTanh};
    const Mlp mlp = Mlp::create(vb.push_prefix("mlp"), h, i, std::nullopt, gelu);
    const Mlp merged = Mlp::create_merged_gate_up(vb.push_prefix("mlp"), h, i, 2, std::nullopt, gelu);
    EXPECT_EQ(merged.gate()->dequantize_weight().to_vec<float>(), gate.to_vec<float>());
    EXPECT_EQ(merged.up()->dequantize_weight().to_vec<float>(), up.to_vec<float>());
    // The merged form uses the configured activation too.
    EXPECT_EQ(merged.forward(x).to_vec<float>(), mlp.forward(x).to_vec<float>());
    auto changed = mlp.with_added_deltas({std::nullopt, tensor::ones({i, h}), std::nullopt});
    const auto layers = changed->quantizable_layers();
    EXPECT_EQ(layers[0]->get(), mlp.gate().get());
    EXPECT_NE(layers[1]->get(), mlp.up().get());
    EXPECT_EQ(layers[2]->get(), mlp.down().get());
    const auto ref = testing::run_torch({{"g", gate}, {"u", up}, {"d", down}, {"x", x}},
                                        "o['y'] = (F.gelu(i['x'] @ i['g'].T, approximate='tanh') * (i['x'] @ i['u'].T)) @ i['d'].T\n");
    if (!ref) GTEST_SKIP() << "python3-torch is not available";
    const auto a = mlp.forward(x).to_vec<float>(), b = ref->at("y").to_vec<float>();
    for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], b[k], 1e-4);
}

}  // namespace
}  // namespace velto_nimbrel_core::layers
