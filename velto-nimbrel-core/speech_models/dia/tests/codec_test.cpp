// The codec's residual unit and decoder block against the same computation
// in PyTorch (the system's python3-torch) on random weights.
#include "velto-nimbrel-core/speech_models/dia/codec.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/random.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velto_nimbrel_core::speech_models::dia {
namespace {

using tensor::Tensor;

constexpr const char* kReference = R"PY(
import json, sys, array, torch
import torch.nn.functional as F
d = sys.argv[1]
def load(name, shape):
    a = array.array('f'); a.frombytes(open(f"{d}/{name}.bin", "rb").read())
    return torch.tensor(a, dtype=torch.float32).reshape(shape)
def save(name, t):
    open(f"{d}/{name}.out", "wb").write(array.array('f', t.flatten().tolist()).tobytes())
def snake(x, alpha):
    return x + (alpha + 1e-9).reciprocal() * torch.sin(alpha * x).pow(2)
def conv(x, c):
    w, b = load(c["w"], c["w_shape"]), load(c["b"], [c["w_shape"][1 if c.get("tr") else 0]])
    if c.get("tr"):
        return F.conv_transpose1d(x, w, b, stride=c["stride"], padding=c["padding"])
    return F.conv1d(x, w, b, stride=c["stride"], padding=c["padding"], dilation=c["dilation"])
def unit_full(x, u):
    y = snake(x, load(u["snake1"], u["alpha_shape"]))
    y = conv(y, u["conv1"])
    y = snake(y, load(u["snake2"], u["alpha_shape"]))
    y = conv(y, u["conv2"])
    pad = (x.shape[-1] - y.shape[-1]) // 2
    if pad > 0:
        x = x[..., pad:-pad]
    return x + y
for case in json.load(open(f"{d}/cases.json")):
    x = load(case["x"], case["x_shape"])
    if case["kind"] == "unit":
        save(case["name"], unit_full(x, case["unit"]))
    else:
        y = snake(x, load(case["snake"], case["alpha_shape"]))
        y = conv(y, case["conv_tr"])
        for u in case["res"]:
            y = unit_full(y, u)
        save(case["name"], y)
)PY";

// Writes tensors as raw F32 files and a manifest the reference script reads.
class Fixture {
public:
    tensor::Generator gen{2024};
    pv_testing::TempDir dir;
    std::vector<std::string> cases;

    Tensor random(const std::string& name, const tensor::Shape& shape, double lo = -0.5, double hi = 0.5) {
        Tensor t = tensor::rand(shape, lo, hi, tensor::DType::F32, &gen);
        const auto v = t.to_vec<float>();
        std::ofstream(dir / (name + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
        return t;
    }
    static std::string shape_json(const Tensor& t) {
        std::string s = "[";
        for (std::size_t i = 0; i < t.rank(); ++i) s += (i ? ", " : "") + std::to_string(t.dims()[i]);
        return s + "]";
    }

    CodecConv1d conv(const std::string& name, std::size_t out, std::size_t in, std::size_t k,
                     tensor::Conv1dParams p, std::string& manifest, bool transposed = false) {
        CodecConv1d c;
        c.weight = transposed ? random(name + ".w", {in, out, k}) : random(name + ".w", {out, in, k});
        c.bias = random(name + ".b", {out});
        c.params = p;
        c.transposed = transposed;
        manifest = fmt::format(R"({{"w": "{0}.w", "b": "{0}.b", "w_shape": {1}, "stride": {2}, "padding": {3},
                                   "dilation": {4}, "tr": {5}}})",
                               name, shape_json(c.weight), p.stride, p.padding, p.dilation, transposed ? "true" : "false");
        return c;
    }

    // A unit of `channels` whose first convolution has kernel k1, dilation
    // and padding as given; the second is a kernel-1 convolution.
    CodecResidualUnit unit(const std::string& name, std::size_t channels, std::size_t k1, std::size_t dilation,
                           std::size_t padding, std::string& manifest) {
        CodecResidualUnit u;
        // Alphas kept away from 0, as trained codecs have them.
        u.snake1.alpha = random(name + ".a1", {1, channels, 1}, 0.2, 1.5);
        u.snake2.alpha = random(name + ".a2", {1, channels, 1}, 0.2, 1.5);
        std::string c1, c2;
        u.conv1 = conv(name + ".c1", channels, channels, k1, {.padding = padding, .dilation = dilation}, c1);
        u.conv2 = conv(name + ".c2", channels, channels, 1, {}, c2);
        manifest = fmt::format(R"({{"snake1": "{0}.a1", "snake2": "{0}.a2", "alpha_shape": [1, {1}, 1],
                                   "conv1": {2}, "conv2": {3}}})",
                               name, channels, c1, c2);
        return u;
    }

    // Runs the reference and reads back the result of each case.
    std::vector<std::vector<float>> reference() {
        std::string manifest = "[";
        for (std::size_t i = 0; i < cases.size(); ++i) manifest += (i ? ",\n" : "") + cases[i];
        pv_testing::write_text(dir / "cases.json", manifest + "]");
        pv_testing::write_text(dir / "ref.py", kReference);
        const std::string cmd = pv_testing::system_python() + " " + (dir / "ref.py").string() + " " + dir.path().string();
        if (std::system(cmd.c_str()) != 0) return {};
        std::vector<std::vector<float>> out;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string bytes = pv_testing::read_text(dir / fmt::format("case{}.out", i));
            std::vector<float> v(bytes.size() / sizeof(float));
            std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
            out.push_back(std::move(v));
        }
        return out;
    }
};

void expect_close(const Tensor& got, const std::vector<float>& want, const std::string& label) {
    const auto v = got.to_vec<float>();
    ASSERT_EQ(v.size(), want.size()) << label;
    for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_NEAR(v[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << label << " element " << i;
}

TEST(Codec, ResidualUnitAndDecoderBlockMatchTorch) {
    if (pv_testing::system_python().empty()) GTEST_SKIP() << "no system python";
    Fixture f;
    struct Run {
        std::string label;
        Tensor out;
        std::vector<std::size_t> dims;
    };
    std::vector<Run> runs;

    // Equal lengths: kernel 7, dilation 3, padding 9 keeps 16 positions.
    {
        std::string m;
        const auto u = f.unit("u0", 4, 7, 3, 9, m);
        const Tensor x = f.random("x0", {2, 4, 16}, -2, 2);
        f.cases.push_back(fmt::format(R"({{"name": "case0", "kind": "unit", "x": "x0", "x_shape": [2, 4, 16], "unit": {}}})", m));
        runs.push_back({"equal lengths", u.forward(x), {2, 4, 16}});
    }
    // Centre crop: kernel 5 without padding takes 10 positions to 6.
    {
        std::string m;
        const auto u = f.unit("u1", 3, 5, 1, 0, m);
        const Tensor x = f.random("x1", {2, 3, 10}, -2, 2);
        f.cases.push_back(fmt::format(R"({{"name": "case1", "kind": "unit", "x": "x1", "x_shape": [2, 3, 10], "unit": {}}})", m));
        runs.push_back({"centre crop", u.forward(x), {2, 3, 6}});
    }
    // A block 8 -> 4 channels with a stride-2 transposed convolution: 10 -> 20.
    {
        CodecDecoderBlock b;
        b.snake.alpha = f.random("b.a", {1, 8, 1}, 0.2, 1.5);
        std::string tr;
        b.conv_tr = f.conv("b.tr", 4, 8, 4, {.stride = 2, .padding = 1}, tr, true);
        std::string res[3];
        const std::size_t dilations[3] = {1, 3, 9};
        for (int i = 0; i < 3; ++i)
            b.res[i] = f.unit(fmt::format("b.r{}", i), 4, 7, dilations[i], 3 * dilations[i], res[i]);
        const Tensor x = f.random("x2", {2, 8, 10}, -2, 2);
        f.cases.push_back(fmt::format(R"({{"name": "case2", "kind": "block", "x": "x2", "x_shape": [2, 8, 10],
                                          "snake": "b.a", "alpha_shape": [1, 8, 1], "conv_tr": {}, "res": [{}, {}, {}]}})",
                                      tr, res[0], res[1], res[2]));
        runs.push_back({"doubling block", b.forward(x), {2, 4, 20}});
    }

    const auto want = f.reference();
    ASSERT_EQ(want.size(), runs.size()) << "the reference did not run";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].out.dims(), runs[i].dims) << runs[i].label;
        expect_close(runs[i].out, want[i], runs[i].label);
    }
}

TEST(Codec, LengthsThatDoNotFitFail) {
    Fixture f;
    std::string m;
    // Kernel 2 without padding: 10 -> 9, one short; the addition refuses it.
    const auto short_by_one = f.unit("s", 3, 2, 1, 0, m);
    EXPECT_THROW(short_by_one.forward(f.random("xs", {2, 3, 10})), base::Error);
    // Kernel 1 with padding 2: 10 -> 14, longer than the input; narrowing refuses it.
    const auto longer = f.unit("l", 3, 1, 1, 2, m);
    try {
        longer.forward(f.random("xl", {2, 3, 10}));
        ADD_FAILURE() << "no error for an output longer than the input";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("narrow"), std::string::npos) << e.what();
    }
}

TEST(Codec, SnakeOfZeroAndOfZeroAlpha) {
    const Tensor x = tensor::from_vector<float>({0, 0, 1.5f, -2}, {1, 2, 2});
    const SnakeActivation zero_alpha{tensor::zeros({1, 2, 1})};
    EXPECT_EQ(zero_alpha.forward(x).to_vec<float>(), x.to_vec<float>());
    const SnakeActivation some{tensor::from_vector<float>({0.7f, 1.3f}, {1, 2, 1})};
    const auto y = some.forward(x).to_vec<float>();
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[1], 0.0f);
}

}  // namespace
}  // namespace velto_nimbrel_core::speech_models::dia
