// Cross-checks against python3-torch: the neural kernels on random inputs,
// a safetensors file written on the Python side and a torch.save checkpoint.
// Skips with a message when torch is missing.

#include "platform/tensor/safetensors.hpp"
#include "platform/tensor/torch_checkpoint.hpp"
#include "platform/tensor/tests/reference.hpp"
#include "tools/testing/testing.hpp"

#include <cstdlib>
#include <functional>

namespace tensor {
namespace {
using namespace tensor::testing;

// Reads inputs.safetensors with its own parser, computes every case with
// torch, writes outputs.safetensors with its own writer and a checkpoint.
const char* kScript = R"PY(
import json, struct, sys, torch
import torch.nn.functional as F
d = sys.argv[1]
def read_st(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    h = json.loads(raw[8:8 + n])
    out = {}
    for k, v in h.items():
        if k == "__metadata__": continue
        b, e = v["data_offsets"]
        buf = bytearray(raw[8 + n + b: 8 + n + e])
        out[k] = torch.frombuffer(buf, dtype=torch.float32).reshape(v["shape"]) if e > b else torch.zeros(v["shape"])
    return out
def write_st(path, tensors):
    items = sorted(tensors.items())
    header, off, blobs = {}, 0, []
    for k, t in items:
        t = t.contiguous()
        b = t.numpy().tobytes() if t.dtype != torch.bfloat16 else t.view(torch.int16).numpy().tobytes()
        header[k] = {"dtype": {torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.int64: "I64"}[t.dtype],
                     "shape": list(t.shape), "data_offsets": [off, off + len(b)]}
        off += len(b); blobs.append(b)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h))); f.write(h)
        for b in blobs: f.write(b)
i = read_st(d + "/inputs.safetensors")
o = {}
x = i["x"]
o["softmax"] = torch.softmax(x, -1)
o["log_softmax"] = torch.log_softmax(x, -1)
o["gelu_tanh"] = F.gelu(x, approximate="tanh")
o["gelu_erf"] = F.gelu(x)
o["silu"] = F.silu(x)
w = i["w"]; b = i["b"]
o["rms_norm"] = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
o["layer_norm"] = F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)
img = i["img"]
o["group_norm"] = F.group_norm(img, 2, i["cw"], i["cb"], 1e-5)
o["batch_norm"] = F.batch_norm(img, i["rm"], i["rv"], i["cw"], i["cb"], False, 0.0, 1e-5)
o["conv2d"] = F.conv2d(img, i["k2"], i["kb"], stride=(2, 1), padding=(1, 2), dilation=(1, 2), groups=2)
o["conv_transpose2d"] = F.conv_transpose2d(img, i["kt2"], None, stride=2, padding=1, output_padding=1, groups=2)
seq = i["seq"]
o["conv1d"] = F.conv1d(seq, i["k1"], None, stride=2, padding=3, dilation=1, groups=1)
o["conv_transpose1d"] = F.conv_transpose1d(seq, i["kt1"], None, stride=3, padding=1)
o["nearest"] = F.interpolate(img, size=(11, 7), mode="nearest")
o["bilinear"] = F.interpolate(img, size=(9, 13), mode="bilinear", align_corners=False)
o["bilinear_ac"] = F.interpolate(img, size=(9, 13), mode="bilinear", align_corners=True)
o["avg_pool"] = F.avg_pool2d(img, (2, 3), (2, 2))
o["max_pool"] = F.max_pool2d(img, (3, 2), (1, 2))
q = i["q"]; cos = i["cos"]; sin = i["sin"]
c2 = torch.cat([cos, cos], -1); s2 = torch.cat([sin, sin], -1)
half = q.shape[-1] // 2
o["rope"] = q * c2 + torch.cat([-q[..., half:], q[..., :half]], -1) * s2
ci = torch.repeat_interleave(cos, 2, -1); si = torch.repeat_interleave(sin, 2, -1)
rot = torch.stack([-q[..., 1::2], q[..., 0::2]], -1).flatten(-2)
o["rope_i"] = q * ci + rot * si
o["matmul"] = torch.matmul(i["ma"], i["mb"])
write_st(d + "/outputs.safetensors", o)
sd = {"layer.weight": torch.arange(12, dtype=torch.float32).reshape(3, 4),
      "layer.bias": torch.tensor([1.5, -2.0], dtype=torch.float16),
      "emb": torch.arange(6, dtype=torch.int64).reshape(2, 3).t(),
      "bf": torch.tensor([0.5, 3.0], dtype=torch.bfloat16),
      "mask": torch.tensor([True, False, True])}
torch.save({"state_dict": sd, "epoch": 3}, d + "/nested.pt")
torch.save(torch.nn.Linear(4, 2).state_dict(), d + "/linear.pt")
class Evil:
    def __reduce__(self):
        import os
        return (os.system, ("touch " + d + "/pwned",))
torch.save({"w": torch.zeros(2), "evil": Evil()}, d + "/evil.pt")
print("ok")
)PY";

bool have_torch() {
    const std::string py = pv_testing::system_python();
    return !py.empty() && std::system((py + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
}

class TorchCrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_torch()) return;
        dir_ = new pv_testing::TempDir();
        Generator g(123);
        inputs_ = new std::map<std::string, Tensor>{
            {"x", randn({6, 37}, 0, 2, DType::F32, &g)},
            {"w", randn({37}, 0, 1, DType::F32, &g)},
            {"b", randn({37}, 0, 1, DType::F32, &g)},
            {"img", randn({2, 4, 6, 8}, 0, 1, DType::F32, &g)},
            {"cw", randn({4}, 0, 1, DType::F32, &g)},
            {"cb", randn({4}, 0, 1, DType::F32, &g)},
            {"rm", randn({4}, 0, 1, DType::F32, &g)},
            {"rv", rand({4}, 0.5, 2, DType::F32, &g)},
            {"k2", randn({6, 2, 3, 3}, 0, 1, DType::F32, &g)},
            {"kb", randn({6}, 0, 1, DType::F32, &g)},
            {"kt2", randn({4, 3, 3, 3}, 0, 1, DType::F32, &g)},
            {"seq", randn({2, 3, 20}, 0, 1, DType::F32, &g)},
            {"k1", randn({5, 3, 4}, 0, 1, DType::F32, &g)},
            {"kt1", randn({3, 2, 5}, 0, 1, DType::F32, &g)},
            {"q", randn({2, 3, 5, 16}, 0, 1, DType::F32, &g)},
            {"cos", randn({5, 8}, 0, 1, DType::F32, &g)},
            {"sin", randn({5, 8}, 0, 1, DType::F32, &g)},
            {"ma", randn({3, 17, 40}, 0, 1, DType::F32, &g)},
            {"mb", randn({40, 9}, 0, 1, DType::F32, &g)},
        };
        save_safetensors(*inputs_, *dir_ / "inputs.safetensors");
        pv_testing::write_text(*dir_ / "check.py", kScript);
        const std::string cmd =
            pv_testing::system_python() + " " + (*dir_ / "check.py").string() + " " + dir_->path().string() + " >/dev/null";
        ran_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete inputs_;
        delete dir_;
        inputs_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!have_torch()) GTEST_SKIP() << "python3-torch is not installed (/usr/bin/python3 cannot import torch)";
        ASSERT_TRUE(ran_) << "the torch script failed";
    }
    static const Tensor& in(const std::string& name) { return inputs_->at(name); }

    static inline pv_testing::TempDir* dir_ = nullptr;
    static inline std::map<std::string, Tensor>* inputs_ = nullptr;
    static inline bool ran_ = false;
};

TEST_F(TorchCrossCheck, NeuralKernelsMatchTorch) {
    const MmapedSafetensors out(*dir_ / "outputs.safetensors");
    const Tensor& x = in("x");
    const Tensor& img = in("img");
    Conv2dParams c2;
    c2.stride = {2, 1};
    c2.padding = {1, 2};
    c2.dilation = {1, 2};
    c2.groups = 2;
    Conv2dParams ct2;
    ct2.stride = {2, 2};
    ct2.padding = {1, 1};
    ct2.output_padding = {1, 1};
    ct2.groups = 2;
    const std::vector<std::pair<std::string, std::function<Tensor()>>> cases = {
        {"softmax", [&] { return softmax_last_dim(x); }},
        {"log_softmax", [&] { return log_softmax_last_dim(x); }},
        {"gelu_tanh", [&] { return gelu(x); }},
        {"gelu_erf", [&] { return gelu_erf(x); }},
        {"silu", [&] { return silu(x); }},
        {"rms_norm", [&] { return rms_norm(x, in("w"), 1e-6f); }},
        {"layer_norm", [&] { return layer_norm(x, in("w"), in("b"), 1e-5f); }},
        {"group_norm", [&] { return group_norm(img, 2, in("cw"), in("cb"), 1e-5f); }},
        {"batch_norm", [&] { return batch_norm(img, in("rm"), in("rv"), in("cw"), in("cb"), 1e-5f); }},
        {"conv2d", [&] { return conv2d(img, in("k2"), in("kb"), c2); }},
        {"conv_transpose2d", [&] { return conv_transpose2d(img, in("kt2"), Tensor(), ct2); }},
        {"conv1d", [&] { return conv1d(in("seq"), in("k1"), Tensor(), Conv1dParams{2, 3, 1, 1, 0}); }},
        {"conv_transpose1d", [&] { return conv_transpose1d(in("seq"), in("kt1"), Tensor(), Conv1dParams{3, 1, 1, 1, 0}); }},
        {"nearest", [&] { return upsample_nearest2d(img, 11, 7); }},
        {"bilinear", [&] { return upsample_bilinear2d(img, 9, 13, false); }},
        {"bilinear_ac", [&] { return upsample_bilinear2d(img, 9, 13, true); }},
        {"avg_pool", [&] { return avg_pool2d(img, {2, 3}, {2, 2}); }},
        {"max_pool", [&] { return max_pool2d(img, {3, 2}, {1, 2}); }},
        {"rope", [&] { return rope(in("q"), in("cos"), in("sin")); }},
        {"rope_i", [&] { return rope_i(in("q"), in("cos"), in("sin")); }},
        {"matmul", [&] { return matmul(in("ma"), in("mb")); }},
    };
    for (const auto& [name, f] : cases) {
        const Tensor want = out.load(name);
        const Tensor got = f();
        ASSERT_EQ(got.shape(), want.shape()) << name;
        expect_near(host(got), host(want), 1e-4, name);
    }
}

TEST_F(TorchCrossCheck, CheckpointsReadWithoutRunningAnything) {
    const TorchCheckpoint nested(*dir_ / "nested.pt", "state_dict");
    EXPECT_EQ(nested.names(), (std::vector<std::string>{"layer.weight", "layer.bias", "emb", "bf", "mask"}));
    EXPECT_EQ(host(*nested.get("layer.weight")), host(arange(0, 12, 1, DType::F32)));
    EXPECT_EQ(nested.get("layer.weight")->shape(), Shape({3, 4}));
    EXPECT_EQ(nested.get("layer.bias")->dtype(), DType::F16);
    EXPECT_EQ(host(*nested.get("layer.bias")), (std::vector<double>{1.5, -2.0}));
    // A transposed tensor keeps its logical order.
    EXPECT_EQ(nested.get("emb")->to_vec<std::int64_t>(), (std::vector<std::int64_t>{0, 3, 1, 4, 2, 5}));
    EXPECT_EQ(host(*nested.get("bf")), (std::vector<double>{0.5, 3.0}));
    EXPECT_EQ(nested.get("mask")->to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_FALSE(nested.get("missing").has_value());
    expect_error([&] { TorchCheckpoint(*dir_ / "nested.pt", "nope"); }, "has no entry nope");

    const TorchCheckpoint linear(*dir_ / "linear.pt");
    EXPECT_EQ(linear.names(), (std::vector<std::string>{"weight", "bias"}));
    EXPECT_EQ(linear.get("weight")->shape(), Shape({2, 4}));

    // A pickle that would call os.system is refused, and nothing ran.
    expect_error([&] { TorchCheckpoint(*dir_ / "evil.pt"); }, "refused global posix.system");
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "pwned"));
    expect_error([&] { TorchCheckpoint(*dir_ / "inputs.safetensors"); }, "cannot open checkpoint");
}

TEST_F(TorchCrossCheck, SafetensorsWrittenOnThePythonSideLoadByMemoryMap) {
    const MmapedSafetensors st(*dir_ / "outputs.safetensors");
    EXPECT_TRUE(st.contains("softmax"));
    const Tensor s = st.load("softmax");
    EXPECT_FALSE(s.storage().writable());
    const auto rows = host(sum(s, {-1}));
    for (double r : rows) EXPECT_NEAR(r, 1.0, 1e-5);
}

}  // namespace
}  // namespace tensor
