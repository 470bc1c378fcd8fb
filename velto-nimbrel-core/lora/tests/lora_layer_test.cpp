// The plain dense layer as a LoRA layer, its forward checked against torch.

#include "velto-nimbrel-core/lora/lora_layer.hpp"

#include "platform/base/error.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace velto_nimbrel_core::lora {
namespace {

std::string run_torch(const std::string& script) {
    const std::string python = pv_testing::system_python();
    if (python.empty()) return {};
    pv_testing::TempDir dir;
    pv_testing::write_text(dir / "ref.py", script);
    std::FILE* pipe = ::popen((python + " " + (dir / "ref.py").string() + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::vector<float> read_floats(std::istream& in, std::size_t n) {
    std::vector<float> out(n);
    for (float& v : out) in >> v;
    return out;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << label << " at " << i;
}

// x [2, 3, 5], W [4, 5], b [4]; torch prints x, W, b, then F.linear without
// and with the bias.
TEST(PlainLoraLayer, ForwardMatchesTorchLinear) {
    const std::string out = run_torch(
        "import torch\n"
        "import torch.nn.functional as F\n"
        "torch.manual_seed(7)\n"
        "x = torch.randn(2, 3, 5)\n"
        "w = torch.randn(4, 5)\n"
        "b = torch.randn(4)\n"
        "for t in (x, w, b, F.linear(x, w), F.linear(x, w, b)):\n"
        "    print(' '.join(repr(v) for v in t.flatten().tolist()))\n");
    if (out.empty()) GTEST_SKIP() << "no python3-torch";
    std::istringstream in(out);
    const auto xs = read_floats(in, 30), ws = read_floats(in, 20), bs = read_floats(in, 4);
    const auto plain = read_floats(in, 24), biased = read_floats(in, 24);
    ASSERT_TRUE(in) << out;

    const tensor::Tensor x = tensor::from_vector(xs, {2, 3, 5});
    const tensor::Tensor w = tensor::from_vector(ws, {4, 5});
    const tensor::Tensor b = tensor::from_vector(bs, {4});
    // Scalings of [batch, seq, layers, adapters] change nothing.
    const tensor::Tensor scalings = tensor::from_vector(std::vector<float>(2 * 3 * 2 * 3, 0.5f), {2, 3, 2, 3});

    struct Case {
        const char* label;
        std::optional<tensor::Tensor> bias;
        std::optional<tensor::Tensor> scalings;
        const std::vector<float>* want;
    };
    const Case cases[] = {
        {"no bias", std::nullopt, std::nullopt, &plain},
        {"no bias, scalings", std::nullopt, scalings, &plain},
        {"bias", b, std::nullopt, &biased},
        {"bias, scalings, scaling pass", b, scalings, &biased},
    };
    for (const Case& c : cases) {
        const PlainLoraLayer layer(layers::Linear{w, c.bias});
        const tensor::Tensor y = layer.lora_forward(x, c.scalings, 2.0, c.scalings ? std::optional(1.0) : std::nullopt);
        EXPECT_EQ(y.dims(), (std::vector<std::size_t>{2, 3, 4})) << c.label;
        expect_close(y.contiguous().to_vec<float>(), *c.want, c.label);
    }
}

TEST(PlainLoraLayer, AnswersOfALayerWithoutAdapters) {
    const tensor::Tensor w = tensor::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
    const tensor::Tensor b = tensor::from_vector(std::vector<float>{1, -1}, {2});
    PlainLoraLayer with_bias(layers::Linear{w, b});
    PlainLoraLayer without_bias(layers::Linear{w, std::nullopt});

    EXPECT_TRUE(with_bias.weight().shares_storage(w));
    ASSERT_TRUE(with_bias.bias().has_value());
    EXPECT_TRUE(with_bias.bias()->shares_storage(b));
    EXPECT_FALSE(without_bias.bias().has_value());

    EXPECT_FALSE(with_bias.has_adapters());
    with_bias.merge_adapters();
    EXPECT_FALSE(with_bias.has_adapters());
    EXPECT_TRUE(with_bias.weight().shares_storage(w)) << "merging replaced the weight";

    // Reached by in-situ quantisation through a plain head: an error, not a stop.
    try {
        with_bias.base_layer();
        ADD_FAILURE() << "a plain layer gave a quantised inner layer";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "not implemented: Linear layer has no reasonable quant inner!");
    }

    // Asking a plain layer for an adapter's delta is a broken invariant.
    try {
        with_bias.adapter_delta_weight(0);
        ADD_FAILURE() << "a plain layer gave an adapter delta";
    } catch (const base::Panic& e) {
        EXPECT_STREQ(e.what(), "internal error: entered unreachable code");
    }

    // Shapes that do not fit fail as the plain forward does.
    const tensor::Tensor wrong = tensor::zeros({1, 2, 4});
    EXPECT_ANY_THROW(with_bias.lora_forward(wrong, std::nullopt, 1.0, std::nullopt));
}

}  // namespace
}  // namespace velto_nimbrel_core::lora
