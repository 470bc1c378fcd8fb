// The conformer encoder on tiny random weights against a float64 python3-torch
// implementation over the same file (single windows, padded windows, two
// clips, frame masks, three module variants); the subsampling and relative
// bias tables; configuration defaults and refusals.

#include "velto-nimbrel-core/vision_models/conformer/encoder.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

namespace velto_nimbrel_core::vision_models::conformer {
namespace {

namespace fs = std::filesystem;
namespace vq = velto_nimbrel_quant;
using tensor::Tensor;
using Weights = std::map<std::string, Tensor, std::less<>>;

Tensor random(std::mt19937& rng, std::vector<std::size_t> shape, float scale = 0.4f, float offset = 0.f) {
    std::normal_distribution<float> n(offset, scale);
    std::size_t count = 1;
    for (std::size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return tensor::from_vector(v, tensor::Shape(shape));
}

ConformerEncoderConfig base_config() {
    ConformerEncoderConfig c = json::read<ConformerEncoderConfig>(std::string(R"({
        "input_size": 8, "chunk_size": -1, "left_chunk": 18, "attention_dim": 8, "attention_heads": 2,
        "linear_units": 6, "num_blocks": 2, "ext_pw_out_channel": 5, "ext_pw_kernel_size": 2,
        "depthwise_seperable_out_channel": 6, "kernel_size": 3, "batch_norm": true,
        "activation": "swish", "conv_activation": "swish", "conv_glu_type": "swish",
        "relative_attention_bias_args": {"type": "t5", "t5_bias_max_distance": 20},
        "nemo_conv_settings": {"conv_channels": 3}})"));
    return c;
}

// The tensors of a configuration, random.
Weights random_weights(const ConformerEncoderConfig& c, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t D = c.attention_dim, U = c.linear_units, C = c.ext_pw_out_channel,
                      P = c.depthwise_seperable_out_channel, m = c.depthwise_multiplier, k = c.kernel_size,
                      ke = c.ext_pw_kernel_size, F = c.input_size, cc = c.nemo_conv_settings.conv_channels;
    const std::size_t factor = c.nemo_conv_settings.subsampling_factor == kUnsetWidth
                                   ? c.time_reduction
                                   : c.nemo_conv_settings.subsampling_factor;
    Weights w;
    w["encoder_embedding.global_mean"] = random(rng, {F}, 0.3f);
    w["encoder_embedding.global_invstd"] = random(rng, {F}, 0.2f, 1.0f);
    const auto stages = static_cast<std::size_t>(std::log2(static_cast<float>(factor)));
    w["embed.conv.0.weight"] = random(rng, {cc, 1, 3, 3});
    w["embed.conv.0.bias"] = random(rng, {cc});
    float f = static_cast<float>(F);
    for (std::size_t i = 1; i < stages; ++i) {
        w["embed.conv." + std::to_string(3 * i - 1) + ".weight"] = random(rng, {cc, 1, 3, 3});
        w["embed.conv." + std::to_string(3 * i - 1) + ".bias"] = random(rng, {cc});
        w["embed.conv." + std::to_string(3 * i) + ".weight"] = random(rng, {cc, cc, 1, 1});
        w["embed.conv." + std::to_string(3 * i) + ".bias"] = random(rng, {cc});
    }
    for (std::size_t i = 0; i < stages; ++i) f = std::floor((f - 1.0f) * 0.5f + 1.0f);
    w["embed.out.weight"] = random(rng, {D, cc * static_cast<std::size_t>(f)});
    w["embed.out.bias"] = random(rng, {D});
    const auto& rb = *c.relative_attention_bias_args;
    const std::size_t M = rb.t5_bias_max_distance.value_or(1000);
    w["relative_attention_bias_layer.bias_values.weight"] =
        random(rng, {rb.t5_bias_symmetric.value_or(false) ? M : 2 * M, c.attention_heads}, 1.0f);
    for (std::size_t n = 0; n < c.num_blocks; ++n) {
        const std::string at = "encoders." + std::to_string(n) + ".";
        const auto pair = [&](const std::string& name, std::vector<std::size_t> shape, std::size_t out, bool bias) {
            w[at + name + ".weight"] = random(rng, shape);
            if (bias) w[at + name + ".bias"] = random(rng, {out});
        };
        const auto norm = [&](const std::string& name) {
            w[at + name + ".weight"] = random(rng, {D}, 0.2f, 1.0f);
            w[at + name + ".bias"] = random(rng, {D}, 0.1f);
        };
        for (const char* ff : {"feed_forward_in", "feed_forward_out"}) {
            norm(std::string(ff) + ".layer_norm");
            pair(std::string(ff) + ".net.0.linear", {2 * U, D}, 2 * U, c.bias_in_glu);
            pair(std::string(ff) + ".net.2", {D, U}, D, true);
        }
        for (const char* p : {"linear_q", "linear_k", "linear_v", "linear_out"}) pair(std::string("self_attn.") + p, {D, D}, D, true);
        norm("layer_norm_att");
        norm("layer_norm");
        norm("conv.layer_norm");
        if (c.batch_norm) {
            w[at + "conv.bn_layer.running_mean"] = random(rng, {D}, 0.2f);
            w[at + "conv.bn_layer.running_var"] = random(rng, {D}, 0.1f, 1.0f);
            w[at + "conv.bn_layer.weight"] = random(rng, {D}, 0.2f, 1.0f);
            w[at + "conv.bn_layer.bias"] = random(rng, {D}, 0.1f);
        }
        pair("conv.dw_sep_conv_1d.dw_conv", {D * m, 1, k}, D * m, true);
        if (P != 0) pair("conv.dw_sep_conv_1d.pw_conv", {P, D * m, 1}, P, true);
        if (P != 0 && P != D) pair("conv.ln2", {D, P}, D, true);
        else if (m != 1) pair("conv.ln2", {D, D * m}, D, true);
        pair("conv.ext_pw_conv_1d", {C, D, ke}, C, true);
        if (C != D) pair("conv.ln1", {D, C}, D, true);
        pair("conv.glu.ext_pw_conv_1d", {2 * C, D, ke}, 2 * C, true);
        if (c.bias_in_glu) {
            w[at + "conv.glu.b1"] = random(rng, {1, C, 1});
            w[at + "conv.glu.b2"] = random(rng, {1, C, 1});
        }
    }
    return w;
}

vq::ShardedWeights handle(const Weights& w) {
    return vq::ShardedWeights(std::make_unique<vq::TensorMapProvider>(w), tensor::DType::F32, tensor::Device::cpu());
}

const char* kReference = R"PY(
import json, math, struct, sys
import numpy as np, torch
torch.set_num_threads(1)
f = torch.nn.functional
def load(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    h = json.loads(raw[8:8 + n])
    out = {}
    for k, v in h.items():
        if k == "__metadata__": continue
        b, e = v["data_offsets"]
        out[k] = torch.from_numpy(np.frombuffer(raw[8 + n + b:8 + n + e], dtype=np.float32).reshape(v["shape"]).copy()).to(dt)
    return out
dt = torch.float64
w = load(sys.argv[1]); inp = load(sys.argv[2]); c = json.loads(sys.argv[3])
acts = {"relu": torch.relu, "swish": f.silu, "silu": f.silu, "sigmoid": torch.sigmoid, "gelu": f.gelu}
D, h, N = c["attention_dim"], c["attention_heads"], c["num_blocks"]
causal, k, ke = c["causal"], c["kernel_size"], c["ext_pw_kernel_size"]
factor = c["factor"]; M = c["max_distance"]; sym = c["symmetric"]
def pad_of(K): return K - 1 if causal else (K - 1) // 2
def ln(x, name): return f.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], 1e-5)
def lin(x, name): return f.linear(x, w[name + ".weight"], w.get(name + ".bias"))
def conv1(x, name, K, groups=1, pad=None):
    return f.conv1d(x, w[name + ".weight"], w[name + ".bias"], padding=pad_of(K) if pad is None else pad, groups=groups)
def bias_for(L):
    p = torch.arange(L, dtype=dt)
    rel = (p[None, :] - p[:, None]).clamp(-M, M - 1)
    idx = rel.abs().clamp(max=M - 1) if sym else rel + M
    return w["relative_attention_bias_layer.bias_values.weight"][idx.long()].permute(2, 0, 1)[None]
# The processor attention rounds the operands of its two products through
# half precision.
def product(a, b):
    return a.half().to(dt) @ b.half().to(dt)
def encode(x, mask):
    x = (x - w["encoder_embedding.global_mean"]) * w["encoder_embedding.global_invstd"]
    x = x[:, None]
    S = int(math.log2(factor))
    x = acts[c["sub_act"]](f.conv2d(x, w["embed.conv.0.weight"], w["embed.conv.0.bias"], stride=2, padding=1))
    cc = x.shape[1]
    for i in range(1, S):
        x = f.conv2d(x, w["embed.conv.%d.weight" % (3*i-1)], w["embed.conv.%d.bias" % (3*i-1)], stride=2, padding=1, groups=cc)
        x = f.conv2d(x, w["embed.conv.%d.weight" % (3*i)], w["embed.conv.%d.bias" % (3*i)])
        x = acts[c["sub_act"]](x)
    B, C_, T, F = x.shape
    x = lin(x.transpose(1, 2).reshape(B, T, C_ * F), "embed.out")
    pm = None
    if mask is not None:
        n = mask.sum(-1, keepdim=True).float()
        Ls = torch.ceil(n * np.float32(1.0 / factor))
        pm = (torch.arange(T, dtype=torch.float32)[None] < Ls).to(dt)
    Tp = T; pad = (500 - Tp % 500) % 500
    keep = pm
    if Tp > 500:
        x = f.pad(x, (0, 0, 0, pad)).reshape(-1, 500, D)
        if keep is not None: keep = f.pad(keep, (0, pad)).reshape(-1, 500)
    L = x.shape[1]
    am = bias_for(L)
    if keep is not None: am = am + ((1 - keep) * torch.finfo(torch.float32).min)[:, None, None, :]
    hd = D // h
    for b in range(N):
        g = "encoders.%d." % b
        def ff(x, name):
            y = lin(ln(x, g + name + ".layer_norm"), g + name + ".net.0.linear")
            U = y.shape[-1] // 2
            return lin(y[..., :U] * acts[c["activation"]](y[..., U:]), g + name + ".net.2")
        x = x + 0.5 * ff(x, "feed_forward_in")
        t = ln(x, g + "layer_norm_att")
        R = t.shape[0]
        q, kk, v = [lin(t, g + "self_attn." + n).reshape(R, L, h, hd).transpose(1, 2) for n in ("linear_q", "linear_k", "linear_v")]
        s = product(q, kk.transpose(-1, -2)) * float(np.float32(1.0 / math.sqrt(hd))) + am
        o = product(torch.softmax(s, -1), v).transpose(1, 2).reshape(R, L, D)
        x = x + lin(o, g + "self_attn.linear_out")
        y = ln(x, g + "conv.layer_norm").transpose(1, 2)
        z = conv1(y, g + "conv.glu.ext_pw_conv_1d", ke)
        C = z.shape[1] // 2
        z1, z2 = z[:, :C], z[:, C:]
        if (g + "conv.glu.b1") in w: z1 = z1 + w[g + "conv.glu.b1"]; z2 = z2 + w[g + "conv.glu.b2"]
        y = (z1 * acts[c["conv_glu_type"]](z2)).transpose(1, 2)
        if causal and ke >= 2: y = y[:, :y.shape[1] - (ke - 1)]
        has_ln1 = (g + "conv.ln1.weight") in w
        if has_ln1: y = lin(y, g + "conv.ln1")
        y = y.transpose(1, 2)
        y = conv1(y, g + "conv.dw_sep_conv_1d.dw_conv", k, groups=D)
        if (g + "conv.dw_sep_conv_1d.pw_conv.weight") in w: y = conv1(y, g + "conv.dw_sep_conv_1d.pw_conv", 1, pad=0)
        if causal and k >= 2: y = y[..., :y.shape[-1] - (k - 1)]
        if (g + "conv.ln2.weight") in w: y = lin(y.transpose(1, 2), g + "conv.ln2").transpose(1, 2)
        if (g + "conv.bn_layer.weight") in w:
            y = f.batch_norm(y, w[g + "conv.bn_layer.running_mean"], w[g + "conv.bn_layer.running_var"],
                             w[g + "conv.bn_layer.weight"], w[g + "conv.bn_layer.bias"], False, 0.0, 1e-5)
        y = acts[c["conv_activation"]](y)
        y = conv1(y, g + "conv.ext_pw_conv_1d", ke)
        if causal and ke > 1: y = y[..., :y.shape[-1] - (ke - 1)]
        if has_ln1: y = lin(y.transpose(1, 2), g + "conv.ln1").transpose(1, 2)
        x = x + y.transpose(1, 2)
        x = x + 0.5 * ff(x, "feed_forward_out")
        x = ln(x, g + "layer_norm")
    if Tp > 500: x = x.reshape(B, -1, D)[:, :Tp]
    return x, pm
out = {}
i = 0
while ("x%d" % i) in inp:
    x, pm = encode(inp["x%d" % i], inp.get("m%d" % i))
    out["x%d" % i] = [float(v) for v in x.flatten()]
    if pm is not None: out["m%d" % i] = [float(v) for v in pm.flatten()]
    i += 1
print(json.dumps(out))
)PY";

std::string activation_name(const layers::Activation& a) { return std::string(json::description<layers::Activation>().name_of(a)); }

// Runs the reference over inputs x0, m0, x1, ...; nothing when torch is missing.
std::optional<json::Value> torch_reference(const Weights& w, const std::map<std::string, Tensor>& inputs,
                                           const ConformerEncoderConfig& c) {
    const std::string python = pv_testing::system_python();
    static const bool has_torch =
        !python.empty() && std::system((python + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
    if (!has_torch) return std::nullopt;
    pv_testing::TempDir dir;
    tensor::save_safetensors(std::map<std::string, Tensor>(w.begin(), w.end()), dir / "w.safetensors");
    tensor::save_safetensors(inputs, dir / "in.safetensors");
    pv_testing::write_text(dir / "ref.py", kReference);
    const auto& rb = *c.relative_attention_bias_args;
    std::ostringstream cfg;
    cfg << "{\"attention_dim\": " << c.attention_dim << ", \"attention_heads\": " << c.attention_heads
        << ", \"num_blocks\": " << c.num_blocks << ", \"causal\": " << (c.causal ? "true" : "false")
        << ", \"kernel_size\": " << c.kernel_size << ", \"ext_pw_kernel_size\": " << c.ext_pw_kernel_size
        << ", \"factor\": " << c.time_reduction << ", \"max_distance\": " << rb.t5_bias_max_distance.value_or(1000)
        << ", \"symmetric\": " << (rb.t5_bias_symmetric.value_or(false) ? "true" : "false")
        << ", \"activation\": \"" << activation_name(c.activation) << "\", \"conv_activation\": \""
        << activation_name(c.conv_activation) << "\", \"conv_glu_type\": \"" << activation_name(c.conv_glu_type)
        << "\", \"sub_act\": \"" << activation_name(c.nemo_conv_settings.activation) << "\"}";
    const std::string cmd = python + " " + (dir / "ref.py").string() + " " + (dir / "w.safetensors").string() + " " +
                            (dir / "in.safetensors").string() + " '" + cfg.str() + "' > " + (dir / "out.json").string();
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return json::parse(pv_testing::read_text(dir / "out.json"));
}

std::vector<float> floats(const json::Value& list) {
    std::vector<float> out;
    for (const json::Value& v : list.as_array()) out.push_back(static_cast<float>(v.as_f64()));
    return out;
}

TEST(ConformerEncoder, MatchesTorch) {
    struct Variant {
        const char* name;
        void (*edit)(ConformerEncoderConfig&);
        bool every_case;  // else the padded windows and the short masked clips
    };
    const Variant variants[] = {
        {"causal, batch norm, ln1 and ln2", [](ConformerEncoderConfig&) {}, true},
        {"plain module, no glu bias, symmetric bias",
         [](ConformerEncoderConfig& c) {
             c.causal = false;
             c.batch_norm = false;
             c.ext_pw_out_channel = 8;
             c.ext_pw_kernel_size = 1;
             c.depthwise_seperable_out_channel = 8;
             c.bias_in_glu = false;
             c.relative_attention_bias_args->t5_bias_symmetric = true;
             c.relative_attention_bias_args->t5_bias_max_distance = 6;
         },
         false},
        {"no pointwise stage, multiplier 2, factor 8",
         [](ConformerEncoderConfig& c) {
             c.causal = false;
             c.depthwise_seperable_out_channel = 0;
             c.depthwise_multiplier = 2;
             c.kernel_size = 5;
             c.ext_pw_kernel_size = 3;
             c.time_reduction = 8;
         },
         false},
    };
    struct Case {
        const char* name;
        std::size_t batch, frames;
        std::vector<std::size_t> real;  // frames per clip under a mask; empty: no mask
    };
    // Factor 4: 2000 -> 500, 2001 -> 501, 4800 -> 1200 subsampled frames.
    const std::vector<Case> cases = {
        {"one window of 500", 1, 2000, {}},
        {"501 frames: two windows, trimmed", 1, 2001, {}},
        {"two clips of 1200", 2, 4800, {}},
        {"frame mask over two windows", 2, 2004, {2004, 700}},
        {"frame mask, short clips", 2, 37, {37, 7}},
    };
    bool compared = false;
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        ConformerEncoderConfig c = base_config();
        variant.edit(c);
        const Weights w = random_weights(c, 3);
        const ConformerEncoder enc = conformer_encoder_new(c, handle(w));
        std::mt19937 rng(11);
        std::map<std::string, Tensor> inputs;
        std::vector<std::pair<Tensor, std::optional<Tensor>>> got;
        std::vector<std::size_t> picked;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (variant.every_case || i == 1 || i == 4) picked.push_back(i);
        for (std::size_t n = 0; n < picked.size(); ++n) {
            const std::size_t i = picked[n];
            Case k = cases[i];
            k.frames *= c.time_reduction / 4;  // the same subsampled lengths at factor 8
            for (std::size_t& r : k.real) r *= c.time_reduction / 4;
            const Tensor x = random(rng, {k.batch, k.frames, c.input_size}, 1.0f);
            inputs["x" + std::to_string(n)] = x;
            std::optional<Tensor> mask;
            if (!k.real.empty()) {
                std::vector<float> m(k.batch * k.frames, 0.f);
                for (std::size_t b = 0; b < k.batch; ++b)
                    for (std::size_t t = 0; t < k.real[b]; ++t) m[b * k.frames + t] = 1.f;
                mask = tensor::from_vector(m, tensor::Shape({k.batch, k.frames}));
                inputs["m" + std::to_string(n)] = *mask;
            }
            got.push_back(conformer_encoder_forward(enc, x, mask));
            std::size_t t = k.frames;
            for (std::size_t s = 1; s < c.time_reduction; s *= 2) t = (t - 1) / 2 + 1;
            EXPECT_EQ(got.back().first.dims(), (std::vector<std::size_t>{k.batch, t, c.attention_dim})) << k.name;
            EXPECT_EQ(got.back().second.has_value(), mask.has_value());
        }
        const auto want = torch_reference(w, inputs, c);
        if (!want) continue;
        compared = true;
        for (std::size_t n = 0; n < picked.size(); ++n) {
            SCOPED_TRACE(cases[picked[n]].name);
            const std::vector<float> ref = floats(*want->find("x" + std::to_string(n)));
            const std::vector<float> ours = got[n].first.contiguous().to_vec<float>();
            ASSERT_EQ(ours.size(), ref.size());
            double worst = 0, mean = 0, scale = 1;
            for (std::size_t j = 0; j < ours.size(); ++j) {
                const double e = std::abs(double(ours[j]) - ref[j]);
                worst = std::max(worst, e);
                mean += e / double(ours.size());
                scale = std::max(scale, std::abs(double(ref[j])));
            }
            // The reference rounds the attention operands through half precision as
            // the processor attention does. Single-precision maths (float32 torch,
            // measured) is within 1e-6 of it on average, relative to the largest
            // value; its largest gaps, up to 3e-4, come from operands that round to
            // the neighbouring half-precision value.
            EXPECT_LT(mean, 1e-5 * scale);
            EXPECT_LT(worst, 2e-3 * scale);
            if (got[n].second) {
                const std::vector<float> m = floats(*want->find("m" + std::to_string(n)));
                EXPECT_EQ(got[n].second->to_dtype(tensor::DType::F32).contiguous().to_vec<float>(), m);
            }
        }
    }
    if (!compared) GTEST_SKIP() << "python3-torch is not available";
}

TEST(ConformerEncoder, WindowsOfOneClipStayApart) {
    // Without a mask, the frames of one window do not depend on another window.
    ConformerEncoderConfig c = base_config();
    const Weights w = random_weights(c, 4);
    const ConformerEncoder enc = conformer_encoder_new(c, handle(w));
    std::mt19937 rng(2);
    const Tensor x = random(rng, {1, 4000, c.input_size}, 1.0f);  // 1000 frames after subsampling
    const Tensor whole = conformer_encoder_forward(enc, x, std::nullopt).first;
    const Tensor first = conformer_encoder_forward(enc, x.narrow(1, 0, 2000), std::nullopt).first;
    const auto a = whole.narrow(1, 0, 499).contiguous().to_vec<float>();  // the last frame sees the second half's input
    const auto b = first.narrow(1, 0, 499).contiguous().to_vec<float>();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(ConformerSubsampling, ShapesMasksAndRefusals) {
    struct Case {
        std::size_t factor, feat_in, frames;
        std::vector<std::size_t> indices;
        std::size_t out_inputs, out_frames;
    };
    const Case cases[] = {
        {2, 80, 9, {0}, 4 * 40, 5},
        {4, 80, 9, {0, 2, 3}, 4 * 20, 3},
        {8, 80, 9, {0, 2, 3, 5, 6}, 4 * 10, 2},
        {4, 80, 1, {0, 2, 3}, 4 * 20, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.factor);
        NemoConvConfig nc;
        nc.subsampling_factor = k.factor;
        nc.feat_in = k.feat_in;
        nc.feat_out = 3;
        nc.conv_channels = 4;
        Weights w;
        std::mt19937 rng(1);
        for (std::size_t i : k.indices) {
            const bool pointwise = i != 0 && i % 3 == 0;
            w["conv." + std::to_string(i) + ".weight"] =
                random(rng, pointwise ? std::vector<std::size_t>{4, 4, 1, 1} : std::vector<std::size_t>{4, 1, 3, 3});
            w["conv." + std::to_string(i) + ".bias"] = random(rng, {4});
        }
        w["out.weight"] = random(rng, {3, k.out_inputs});
        w["out.bias"] = random(rng, {3});
        const NemoConvSubsampling s = NemoConvSubsampling::create(nc, handle(w));
        EXPECT_EQ(s.conv_indices(), k.indices);
        EXPECT_EQ(s.steps().size(), k.indices.size() + 1 + (k.indices.size() - 1) / 2);
        EXPECT_EQ(s.out_inputs(), k.out_inputs);
        const auto out = s.forward(random(rng, {1, k.frames, k.feat_in}), std::nullopt);
        EXPECT_EQ(out.x.dims(), (std::vector<std::size_t>{1, k.out_frames, 3}));
        EXPECT_FALSE(out.mask);
    }
    // The default of the encoder: 80 bins, 256 channels, factor 4 -> 5120 inputs.
    {
        ConformerEncoderConfig c = base_config();
        c.input_size = 80;
        c.nemo_conv_settings.conv_channels = 256;
        c.num_blocks = 0;
        const ConformerEncoder enc = conformer_encoder_new(c, handle(random_weights(c, 1)));
        EXPECT_EQ(enc.subsampling.out_inputs(), 5120u);
        EXPECT_EQ(enc.subsampling.factor(), 4u);
    }
    // Masks: 7 real frames at factor 4 mark two frames; none mark none.
    NemoConvConfig nc;
    nc.subsampling_factor = 4;
    nc.feat_in = 4;
    nc.feat_out = 2;
    nc.conv_channels = 1;
    std::mt19937 rng(3);
    Weights w{{"conv.0.weight", random(rng, {1, 1, 3, 3})}, {"conv.0.bias", random(rng, {1})},
              {"conv.2.weight", random(rng, {1, 1, 3, 3})}, {"conv.2.bias", random(rng, {1})},
              {"conv.3.weight", random(rng, {1, 1, 1, 1})}, {"conv.3.bias", random(rng, {1})},
              {"out.weight", random(rng, {2, 1})},          {"out.bias", random(rng, {2})}};
    const NemoConvSubsampling s = NemoConvSubsampling::create(nc, handle(w));
    std::vector<float> m(2 * 16, 0.f);
    for (std::size_t t = 0; t < 7; ++t) m[t] = 1.f;
    const auto out = s.forward(random(rng, {2, 16, 4}), tensor::from_vector(m, tensor::Shape({2, 16})));
    ASSERT_TRUE(out.mask);
    EXPECT_EQ(out.mask->dims(), (std::vector<std::size_t>{2, 1, 4}));
    EXPECT_EQ(out.mask->dtype(), tensor::DType::U8);
    EXPECT_EQ(out.mask->contiguous().to_vec<std::uint8_t>(), (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(subsampled_lengths(tensor::from_vector<float>({7, 8, 0, 1}, {4}), 4).to_vec<float>(),
              (std::vector<float>{2, 2, 0, 1}));

    struct Refusal {
        const char* name;
        void (*edit)(NemoConvConfig&);
        const char* message;
    };
    const Refusal refusals[] = {
        {"odd factor", [](NemoConvConfig& c) { c.subsampling_factor = 3; }, "Sampling factor should be a multiple of 2!"},
        {"zero factor", [](NemoConvConfig& c) { c.subsampling_factor = 0; }, "factor"},
        {"causal", [](NemoConvConfig& c) { c.is_causal = true; }, "Causal"},
        {"other kind", [](NemoConvConfig& c) { c.subsampling = "striding"; }, "striding"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        NemoConvConfig bad = nc;
        r.edit(bad);
        try {
            NemoConvSubsampling::create(bad, handle(w));
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(ConformerRelativeBias, RowsOfTheTable) {
    struct Case {
        const char* name;
        std::uint64_t max_distance;
        bool symmetric;
        std::vector<std::pair<long, std::uint32_t>> rows;  // distance key - query -> row
    };
    const Case cases[] = {
        {"M 1000, L 500", 1000, false, {{0, 1000}, {499, 1499}, {-499, 501}}},
        {"M 3 clamps both ends", 3, false, {{-7, 0}, {-3, 0}, {-2, 1}, {2, 5}, {3, 5}, {7, 5}}},
        {"symmetric", 3, true, {{0, 0}, {2, 2}, {-2, 2}, {-3, 2}, {5, 2}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t rows = k.symmetric ? k.max_distance : 2 * k.max_distance;
        std::vector<float> table(rows * 2);
        for (std::size_t r = 0; r < rows; ++r) table[2 * r] = static_cast<float>(r), table[2 * r + 1] = -float(r);
        const Weights w{{"bias_values.weight", tensor::from_vector(table, tensor::Shape({rows, 2}))}};
        const auto layer = RelativeAttentionBiasLayer::create({"t5", k.max_distance, k.symmetric}, 2, handle(w));
        for (const auto& [dist, row] : k.rows) EXPECT_EQ(layer.row_for(dist), row) << dist;
        const Tensor one = layer.forward(1, tensor::Device::cpu());
        EXPECT_EQ(one.dims(), (std::vector<std::size_t>{1, 2, 1, 1}));
        const float r0 = k.symmetric ? 0.f : static_cast<float>(k.max_distance);
        EXPECT_EQ(one.contiguous().to_vec<float>(), (std::vector<float>{r0, -r0}));
        // [1, H', L, L] with the query on the rows: head 0, query 0, key L-1.
        const std::size_t L = 8;
        const Tensor b = layer.forward(L, tensor::Device::cpu());
        EXPECT_EQ(b.dims(), (std::vector<std::size_t>{1, 2, L, L}));
        const auto v = b.contiguous().to_vec<float>();
        EXPECT_EQ(v[L - 1], static_cast<float>(layer.row_for(L - 1)));
        EXPECT_EQ(v[(L - 1) * L], static_cast<float>(layer.row_for(-long(L - 1))));
        EXPECT_EQ(v[L * L + L - 1], -static_cast<float>(layer.row_for(L - 1)));
        EXPECT_EQ(layer.forward(L, tensor::Device::cpu()).to_vec<float>(), b.contiguous().to_vec<float>());
    }
    const Weights w{{"bias_values.weight", tensor::zeros(tensor::Shape({4, 1}))}};
    EXPECT_THROW(RelativeAttentionBiasLayer::create({"alibi", 2, false}, 1, handle(w)), base::Error);
    EXPECT_THROW(RelativeAttentionBiasLayer::create({"t5", 3, false}, 1, handle(w)), base::Error);  // 6 rows wanted
}

TEST(ConformerEncoder, ConfigurationDefaultsAndRefusals) {
    const auto c = json::read<ConformerEncoderConfig>(std::string(
        R"({"input_size": 80, "chunk_size": -1, "left_chunk": 18, "nemo_conv_settings": {}})"));
    EXPECT_EQ(c.attention_dim, 256u);
    EXPECT_EQ(c.attention_heads, 4u);
    EXPECT_EQ(c.linear_units, 2048u);
    EXPECT_EQ(c.num_blocks, 6u);
    EXPECT_EQ(c.input_layer, "nemo_conv");
    EXPECT_EQ(c.attention_glu_type, "swish");
    EXPECT_TRUE(c.causal);
    EXPECT_TRUE(c.bias_in_glu);
    EXPECT_EQ(c.depthwise_seperable_out_channel, 256u);
    EXPECT_EQ(c.kernel_size, 3u);
    EXPECT_EQ(c.time_reduction, 4u);
    EXPECT_EQ(c.extra_layer_output_idx, -1);
    EXPECT_EQ(c.conv_glu_type.kind, layers::Activation::Kind::Sigmoid);
    EXPECT_EQ(c.activation.kind, layers::Activation::Kind::Relu);
    EXPECT_FALSE(c.relative_attention_bias_args);
    EXPECT_EQ(c.nemo_conv_settings.subsampling_factor, kUnsetWidth);
    EXPECT_EQ(c.nemo_conv_settings.conv_channels, 256u);
    EXPECT_EQ(c.nemo_conv_settings.subsampling, "dw_striding");
    EXPECT_THROW(json::read<ConformerEncoderConfig>(std::string(R"({"chunk_size": 1, "left_chunk": 1, "nemo_conv_settings": {}})")),
                 json::Error);

    struct Refusal {
        const char* name;
        void (*edit)(ConformerEncoderConfig&);
        const char* message;
    };
    const Refusal refusals[] = {
        {"input layer", [](ConformerEncoderConfig& c) { c.input_layer = "linear"; }, "input layer"},
        {"subsampling first", [](ConformerEncoderConfig& c) { c.time_reduction = 3; c.input_layer = "nemo_conv"; },
         "Sampling factor should be a multiple of 2!"},
        {"no bias arguments", [](ConformerEncoderConfig& c) { c.relative_attention_bias_args.reset(); },
         "relative_attention_bias_args"},
        {"bias type", [](ConformerEncoderConfig& c) { c.relative_attention_bias_args->tp = "alibi"; }, "t5"},
        {"group size", [](ConformerEncoderConfig& c) { c.attention_group_size = 0; }, "attention_group_size"},
        {"heads", [](ConformerEncoderConfig& c) { c.attention_heads = 0; }, "attention_heads"},
        {"ext_pw_out_channel", [](ConformerEncoderConfig& c) { c.ext_pw_out_channel = 0; }, "ext_pw_out_channel"},
        {"linear glu", [](ConformerEncoderConfig& c) { c.linear_glu_in_convm = true; }, "linear_glu_in_convm"},
        {"missing tensor", [](ConformerEncoderConfig& c) { c.num_blocks = 3; }, "encoders.2"},
    };
    const ConformerEncoderConfig good = base_config();
    const Weights w = random_weights(good, 1);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        ConformerEncoderConfig bad = good;
        r.edit(bad);
        try {
            conformer_encoder_new(bad, handle(w));
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(ConformerEncoder, NoBlocksGivesTheSubsampledFrames) {
    ConformerEncoderConfig c = base_config();
    c.num_blocks = 0;
    const Weights w = random_weights(c, 5);
    const ConformerEncoder enc = conformer_encoder_new(c, handle(w));
    std::mt19937 rng(6);
    const Tensor x = random(rng, {1, 2001, c.input_size}, 1.0f);
    const Tensor normalised = (x - w.at("encoder_embedding.global_mean")) * w.at("encoder_embedding.global_invstd");
    EXPECT_EQ(conformer_encoder_forward(enc, x, std::nullopt).first.contiguous().to_vec<float>(),
              enc.subsampling.forward(normalised, std::nullopt).x.contiguous().to_vec<float>());
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::conformer
