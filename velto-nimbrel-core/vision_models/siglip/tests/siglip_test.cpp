// The SigLIP encoder on tiny random weights against a python3-torch
// implementation over the same file: no mask, a custom mask, target sizes
// and layer indices; the position bucketing's worked examples.

#include "velto-nimbrel-core/vision_models/siglip/siglip.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace velto_nimbrel_core::vision_models::siglip {
namespace {

namespace fs = std::filesystem;
namespace vq = velto_nimbrel_quant;
using layers_masker::AttentionMask;
using tensor::Tensor;

SiglipVisionConfig tiny_config() {
    SiglipVisionConfig c;
    c.hidden_size = 8;
    c.intermediate_size = 12;
    c.num_hidden_layers = 3;
    c.num_attention_heads = 2;
    c.num_channels = 3;
    c.image_size = 8;
    c.patch_size = 2;
    c.hidden_act.kind = layers::Activation::Kind::GeluPytorchTanh;
    c.layer_norm_eps = 1e-6;
    return c;
}

Tensor random(std::mt19937& rng, std::vector<std::size_t> shape, float scale = 0.5f) {
    std::normal_distribution<float> n(0.f, scale);
    std::size_t count = 1;
    for (std::size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return tensor::from_vector(v, tensor::Shape(shape));
}

std::map<std::string, Tensor, std::less<>> tiny_weights(const SiglipVisionConfig& c) {
    std::mt19937 rng(5);
    const std::size_t H = c.hidden_size, I = c.intermediate_size, P = (c.image_size / c.patch_size) * (c.image_size / c.patch_size);
    std::map<std::string, Tensor, std::less<>> w;
    w["embeddings.patch_embedding.weight"] = random(rng, {H, c.num_channels, c.patch_size, c.patch_size});
    w["embeddings.patch_embedding.bias"] = random(rng, {H});
    w["embeddings.position_embedding.weight"] = random(rng, {P, H});
    w["post_layernorm.weight"] = random(rng, {H});
    w["post_layernorm.bias"] = random(rng, {H});
    for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string at = "encoder.layers." + std::to_string(i) + ".";
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            w[at + "self_attn." + p + ".weight"] = random(rng, {H, H});
            w[at + "self_attn." + p + ".bias"] = random(rng, {H});
        }
        w[at + "mlp.fc1.weight"] = random(rng, {I, H});
        w[at + "mlp.fc1.bias"] = random(rng, {I});
        w[at + "mlp.fc2.weight"] = random(rng, {H, I});
        w[at + "mlp.fc2.bias"] = random(rng, {H});
        for (const char* n : {"layer_norm1", "layer_norm2"}) {
            w[at + n + ".weight"] = random(rng, {H});
            w[at + n + ".bias"] = random(rng, {H});
        }
    }
    return w;
}

SiglipVisionTransformer build(const SiglipVisionConfig& c, const std::map<std::string, Tensor, std::less<>>& w) {
    return SiglipVisionTransformer::create(
        c, vq::ShardedWeights(std::make_unique<vq::TensorMapProvider>(w), tensor::DType::F32, tensor::Device::cpu()));
}

const char* kReference = R"PY(
import json, struct, sys, bisect
import numpy as np, torch
raw = open(sys.argv[1], "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
h = json.loads(raw[8:8 + n])
def load(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    h = json.loads(raw[8:8 + n])
    out = {}
    for k, v in h.items():
        if k == "__metadata__": continue
        b, e = v["data_offsets"]
        dt = {"F32": np.float32, "U8": np.uint8}[v["dtype"]]
        out[k] = torch.from_numpy(np.frombuffer(raw[8 + n + b:8 + n + e], dtype=dt).reshape(v["shape"]).copy())
    return out
w = load(sys.argv[1]); inp = load(sys.argv[2]); cfg = json.loads(sys.argv[3])
H, heads, p, nps, L_blocks = cfg["hidden"], cfg["heads"], cfg["patch"], cfg["nps"], cfg["layers"]
x = inp["pixels"]; B, C, hh, ww = x.shape; rows, cols = hh // p, ww // p
mask = inp.get("mask"); tgt = inp.get("tgt")
use_mask = mask is not None
if mask is None: mask = torch.ones(B, rows, cols, dtype=torch.uint8)
f = torch.nn.functional
e = f.conv2d(x, w["embeddings.patch_embedding.weight"], w["embeddings.patch_embedding.bias"], stride=p)
e = e.flatten(2).transpose(1, 2)
s = np.float32(1) / np.float32(nps); bounds = []; v = s
while v < np.float32(1.0): bounds.append(v); v = np.float32(v + s)
def coords(n):
    step = np.float32(1) / np.float32(n); out = []; v = np.float32(0)
    while v < np.float32(0.999999): out.append(v); v = np.float32(v + step)
    return out
ids = torch.zeros(B, rows * cols, dtype=torch.long)
for b in range(B):
    m = mask[b]
    if tgt is not None: r, c = float(tgt[b, 0]), float(tgt[b, 1])
    else: r, c = float(m[:, 0].sum()), float(m[0].sum())
    br = [bisect.bisect_right(bounds, t) for t in coords(r)]
    bc = [bisect.bisect_right(bounds, t) for t in coords(c)]
    vals = [i * nps + j for i in br for j in bc]
    nz = m.flatten().nonzero().flatten()
    ids[b, nz] = torch.tensor(vals[:len(nz)], dtype=torch.long)
e = e + w["embeddings.position_embedding.weight"][ids]
am = None
if use_mask:
    keep = mask.reshape(B, -1).float()
    am = ((1.0 - keep) * torch.finfo(torch.float32).min)[:, None, None, :]
run = max(0, min(L_blocks, L_blocks + cfg["layer_index"] + 2))
hd = H // heads
for i in range(run):
    g = lambda k: w["encoder.layers.%d.%s" % (i, k)]
    r = e
    t = f.layer_norm(e, (H,), g("layer_norm1.weight"), g("layer_norm1.bias"), 1e-6)
    def proj(name, t=t): return f.linear(t, g("self_attn.%s.weight" % name), g("self_attn.%s.bias" % name)).reshape(B, -1, heads, hd).transpose(1, 2)
    q, k, v = proj("q_proj"), proj("k_proj"), proj("v_proj")
    sc = q @ k.transpose(-1, -2) * (1.0 / np.sqrt(np.float32(hd)))
    if am is not None: sc = sc + am
    a = torch.softmax(sc, -1) @ v
    a = a.transpose(1, 2).reshape(B, -1, H)
    e = f.linear(a, g("self_attn.out_proj.weight"), g("self_attn.out_proj.bias")) + r
    r = e
    t = f.layer_norm(e, (H,), g("layer_norm2.weight"), g("layer_norm2.bias"), 1e-6)
    t = f.linear(f.gelu(f.linear(t, g("mlp.fc1.weight"), g("mlp.fc1.bias")), approximate="tanh"), g("mlp.fc2.weight"), g("mlp.fc2.bias"))
    e = t + r
e = f.layer_norm(e, (H,), w["post_layernorm.weight"], w["post_layernorm.bias"], 1e-6)
print(json.dumps([float(v) for v in e.flatten()]))
)PY";

std::optional<std::vector<float>> torch_reference(const fs::path& weights, const std::map<std::string, Tensor>& inputs,
                                                  const SiglipVisionConfig& c, int layer_index) {
    const std::string python = pv_testing::system_python();
    if (python.empty() || std::system((python + " -c 'import torch' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    pv_testing::TempDir dir;
    tensor::save_safetensors(inputs, dir / "inputs.safetensors");
    pv_testing::write_text(dir / "ref.py", kReference);
    const std::string cfg = "{\"hidden\": " + std::to_string(c.hidden_size) + ", \"heads\": " +
                            std::to_string(c.num_attention_heads) + ", \"patch\": " + std::to_string(c.patch_size) +
                            ", \"nps\": " + std::to_string(c.image_size / c.patch_size) + ", \"layers\": " +
                            std::to_string(c.num_hidden_layers) + ", \"layer_index\": " + std::to_string(layer_index) + "}";
    const std::string cmd = python + " " + (dir / "ref.py").string() + " " + weights.string() + " " +
                            (dir / "inputs.safetensors").string() + " '" + cfg + "' > " + (dir / "out.json").string();
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::string text = pv_testing::read_text(dir / "out.json");
    for (char& ch : text)
        if (ch == '[' || ch == ']' || ch == ',') ch = ' ';
    std::istringstream in(text);
    std::vector<float> out;
    for (float v; in >> v;) out.push_back(v);
    return out;
}

TEST(SiglipEncoder, MatchesTorch) {
    const SiglipVisionConfig c = tiny_config();
    const auto weights = tiny_weights(c);
    pv_testing::TempDir dir;
    tensor::save_safetensors(std::map<std::string, Tensor>(weights.begin(), weights.end()), dir / "w.safetensors");
    const SiglipVisionTransformer enc = build(c, weights);
    std::mt19937 rng(9);
    const Tensor pixels = random(rng, {2, 3, 8, 8}, 1.0f);
    // Image 1 has a 3 x 2 patch region; image 0 is whole.
    std::vector<std::uint8_t> m(2 * 16, 1);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t col = 0; col < 4; ++col) m[16 + r * 4 + col] = (r < 3 && col < 2) ? 1 : 0;
    const Tensor mask = tensor::from_vector(m, tensor::Shape({2, 4, 4}));
    const Tensor tgt = tensor::from_vector<std::int64_t>({4, 4, 2, 3}, {2, 2});
    struct Case {
        const char* name;
        bool custom;
        bool with_tgt;
        int layer_index;
    };
    const Case cases[] = {
        {"no mask", false, false, -1}, {"custom mask", true, false, -1}, {"target sizes", true, true, -1},
        {"layer -2 runs all", false, false, -2}, {"layer -3 drops one", false, false, -3},
    };
    bool compared = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Tensor out = enc.forward(pixels, k.custom ? AttentionMask::custom(mask) : AttentionMask::none(),
                                       k.with_tgt ? std::optional<Tensor>(tgt) : std::nullopt, k.layer_index);
        EXPECT_EQ(out.dims(), (std::vector<std::size_t>{2, 16, 8}));
        std::map<std::string, Tensor> inputs{{"pixels", pixels}};
        if (k.custom) inputs["mask"] = mask;
        if (k.with_tgt) inputs["tgt"] = tgt.to_dtype(tensor::DType::F32);
        const auto want = torch_reference(dir / "w.safetensors", inputs, c, k.layer_index);
        if (!want) continue;
        compared = true;
        const std::vector<float> got = out.contiguous().to_vec<float>();
        ASSERT_EQ(got.size(), want->size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], (*want)[i], 1e-3f) << i;
    }
    const auto all = enc.forward(pixels, AttentionMask::none(), std::nullopt, -1).to_vec<float>();
    EXPECT_EQ(enc.forward(pixels, AttentionMask::none(), std::nullopt, -2).to_vec<float>(), all);
    EXPECT_NE(enc.forward(pixels, AttentionMask::none(), std::nullopt, -3).to_vec<float>(), all);
    if (!compared) GTEST_SKIP() << "python3-torch is not available";
}

TEST(SiglipEncoder, PositionBucketsAndRefusals) {
    SiglipVisionConfig c = tiny_config();
    c.image_size = 224;
    c.patch_size = 16;
    c.num_hidden_layers = 0;
    c.hidden_size = 2;
    c.num_attention_heads = 1;
    std::map<std::string, Tensor, std::less<>> w;
    std::mt19937 rng(1);
    w["embeddings.patch_embedding.weight"] = random(rng, {2, 3, 16, 16});
    w["embeddings.patch_embedding.bias"] = random(rng, {2});
    w["embeddings.position_embedding.weight"] = random(rng, {196, 2});
    w["post_layernorm.weight"] = random(rng, {2});
    w["post_layernorm.bias"] = random(rng, {2});
    const SiglipVisionTransformer enc = build(c, w);
    // A full grid maps to 0, 1, ..., 195.
    const auto full = enc.position_ids(std::vector<std::uint8_t>(196, 1), 14, 14, std::nullopt);
    for (std::uint32_t i = 0; i < 196; ++i) ASSERT_EQ(full[i], i);
    // 7 valid rows and 10 valid columns spread over the table.
    std::vector<std::uint8_t> m(196, 0);
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t col = 0; col < 10; ++col) m[r * 14 + col] = 1;
    const auto part = enc.position_ids(m, 14, 14, std::nullopt);
    const std::vector<std::uint32_t> rows{0, 2, 4, 6, 8, 9, 11}, cols{0, 1, 2, 4, 5, 7, 8, 9, 11, 12};
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t col = 0; col < 10; ++col) EXPECT_EQ(part[r * 14 + col], rows[r] * 14 + cols[col]);
    EXPECT_EQ(part[10], 0u) << "padded patches get position 0";
    EXPECT_THROW(enc.position_ids(std::vector<std::uint8_t>(196, 1), 14, 14, std::pair{1.0f, 1.0f}), base::Error);
    // nps = 27: the last boundary lies just below 1 and changes nothing.
    SiglipVisionConfig c27 = c;
    c27.image_size = 27 * 16;
    w["embeddings.position_embedding.weight"] = random(rng, {729, 2});
    const auto ids27 = build(c27, w).position_ids(std::vector<std::uint8_t>(729, 1), 27, 27, std::nullopt);
    for (std::uint32_t i = 0; i < 729; ++i) ASSERT_EQ(ids27[i], i);

    for (auto broken : {&SiglipVisionConfig::patch_size, &SiglipVisionConfig::num_attention_heads}) {
        SiglipVisionConfig bad = c;
        bad.*broken = 0;
        EXPECT_THROW(build(bad, w), base::Error);
    }
    EXPECT_EQ(enc.residual_tensors().size(), 5u);
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::siglip
