// The T5 encoder against a torch implementation of the same maths on tiny
// random weights, the relative-position buckets and the configuration.

#include "velto-nimbrel-core/diffusion_models/t5/model.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::diffusion_models::t5 {
namespace {

using tensor::DType;
using tensor::Tensor;

TEST(T5Buckets, WorkedValues) {
    struct Case {
        std::uint32_t i, j, expected;
    };
    const Case cases[] = {{0, 3, 19}, {3, 0, 3},   {0, 7, 23},   {0, 8, 24},  {8, 0, 8},
                          {200, 0, 15}, {0, 200, 31}, {0, 90, 30}, {90, 0, 14}, {0, 91, 31},
                          {91, 0, 15}, {0, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(relative_position_bucket(c.i, c.j, 32, 128), c.expected) << c.i << " " << c.j;
}

TEST(T5Config, FeedForwardProjAndDefaults) {
    struct Case {
        const char* value;  // nullptr: key absent
        bool ok;
        bool gated;
        layers::LayerActivation::Kind kind;
    };
    using K = layers::LayerActivation::Kind;
    const Case cases[] = {
        {nullptr, true, false, K::Gelu},        {"null", true, false, K::Gelu},
        {"\"gated-gelu\"", true, true, K::NewGelu}, {"\"gated-silu\"", true, true, K::Silu},
        {"\"relu\"", true, false, K::Relu},     {"\"gelu_new\"", true, false, K::NewGelu},
        {"\"Gelu\"", false, false, K::Gelu},    {"\"elu\"", false, false, K::Gelu},
        {"3", false, false, K::Gelu},
    };
    for (const Case& c : cases) {
        std::string text = R"({"vocab_size": 8, "d_model": 4, "d_kv": 2, "d_ff": 8, "num_layers": 1, "num_heads": 2,
            "relative_attention_num_buckets": 8, "dropout_rate": 0.1, "layer_norm_epsilon": 1e-6,
            "initializer_factor": 1.0, "is_encoder_decoder": true, "pad_token_id": 0, "eos_token_id": 1)";
        if (c.value) text += std::string(R"(, "feed_forward_proj": )") + c.value;
        text += "}";
        const T5Config config = json::read<T5Config>(text);
        EXPECT_EQ(config.relative_attention_max_distance, 128u);
        if (!c.ok) {
            EXPECT_THROW(feed_forward_activation(config), base::Error) << c.value;
            continue;
        }
        const auto act = feed_forward_activation(config);
        EXPECT_EQ(act.gated, c.gated) << (c.value ? c.value : "absent");
        EXPECT_EQ(act.activation.kind, c.kind) << (c.value ? c.value : "absent");
    }
    EXPECT_THROW(json::read<T5Config>(R"({"vocab_size": 8})"), base::Error);
}

TEST(T5ClampForF16, LimitsWithAndWithoutInfinity) {
    const Tensor finite = tensor::from_vector<float>({65000.f, -65000.f, 1.f}).to_dtype(DType::F16);
    const auto a = layers::clamp_for_f16(finite).to_dtype(DType::F32).to_vec<float>();
    // F16 steps by 32 up there.
    EXPECT_NEAR(a[0], 64504.f, 32.f);
    EXPECT_NEAR(a[1], -64504.f, 32.f);
    EXPECT_EQ(a[2], 1.f);
    const Tensor inf = tensor::from_vector<float>({INFINITY, -INFINITY, 1.f}).to_dtype(DType::F16);
    const auto b = layers::clamp_for_f16(inf).to_dtype(DType::F32).to_vec<float>();
    EXPECT_NEAR(b[0], 63504.f, 32.f);
    EXPECT_NEAR(b[1], -63504.f, 32.f);
}

// A torch T5 encoder written from the published formulas, with the
// bucket rule in its usual vectorised form.
const char* kTorchT5 = R"PY(
import math
cfg = {k: int(v.item()) for k, v in i.items() if k.startswith("cfg_")}
N, D, H, DK, L, G = cfg["cfg_buckets"], cfg["cfg_max_distance"], cfg["cfg_heads"], cfg["cfg_d_kv"], cfg["cfg_layers"], cfg["cfg_gated"]
ids = i["ids"].long()
def norm(x, w): return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * w
def bucket(rel):
    nb = N // 2
    out = (rel > 0).long() * nb
    rel = rel.abs()
    me = nb // 2
    large = me + (torch.log(rel.float() / me) / math.log(D / me) * (nb - me)).long()
    large = torch.clamp(large, max=nb - 1)
    return out + torch.where(rel < me, rel, large)
x = F.embedding(ids, i["shared.weight"])
b, n = ids.shape
pos = torch.arange(n)
bias = F.embedding(bucket(pos[None, :] - pos[:, None]), i["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"]).permute(2, 0, 1)[None]
for l in range(L):
    p = f"encoder.block.{l}.layer."
    h = norm(x, i[p + "0.layer_norm.weight"])
    sp = lambda nm: (h @ i[p + "0.SelfAttention." + nm + ".weight"].T).reshape(b, n, H, DK).transpose(1, 2)
    q, k, v = sp("q"), sp("k"), sp("v")
    w = torch.softmax(q @ k.transpose(-1, -2) + bias, -1)
    x = x + (w @ v).transpose(1, 2).reshape(b, n, H * DK) @ i[p + "0.SelfAttention.o.weight"].T
    h = norm(x, i[p + "1.layer_norm.weight"])
    dd = p + "1.DenseReluDense."
    if G:
        a = F.gelu(h @ i[dd + "wi_0.weight"].T, approximate="tanh") * (h @ i[dd + "wi_1.weight"].T)
    else:
        a = F.gelu(h @ i[dd + "wi.weight"].T)
    x = x + a @ i[dd + "wo.weight"].T
o["y"] = norm(x, i["encoder.final_layer_norm.weight"])
)PY";

TEST(T5Encoder, MatchesTorchOnTinyWeights) {
    struct Case {
        bool gated;
        std::size_t length;
    };
    for (const Case c : {Case{false, 13}, Case{true, 1}, Case{true, 9}}) {
        const std::size_t vocab = 20, d_model = 16, d_kv = 4, heads = 2, d_ff = 24, layers = 2, buckets = 8;
        tensor::Generator gen(7);
        std::map<std::string, Tensor> w;
        const auto put = [&](const std::string& name, tensor::Shape shape) {
            w[name] = tensor::randn(shape, 0.0, 0.3, DType::F32, &gen);
        };
        put("shared.weight", {vocab, d_model});
        for (std::size_t l = 0; l < layers; ++l) {
            const std::string p = "encoder.block." + std::to_string(l) + ".layer.";
            for (const char* m : {"q", "k", "v"}) put(p + "0.SelfAttention." + m + ".weight", {heads * d_kv, d_model});
            put(p + "0.SelfAttention.o.weight", {d_model, heads * d_kv});
            put(p + "0.layer_norm.weight", {d_model});
            put(p + "1.layer_norm.weight", {d_model});
            for (const char* m : c.gated ? std::vector<const char*>{"wi_0", "wi_1"} : std::vector<const char*>{"wi"})
                put(p + "1.DenseReluDense." + m + ".weight", {d_ff, d_model});
            put(p + "1.DenseReluDense.wo.weight", {d_model, d_ff});
        }
        put("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {buckets, heads});
        // Ignored: only block 0 reads a bias table.
        put("encoder.block.1.layer.0.SelfAttention.relative_attention_bias.weight", {buckets, heads});
        put("encoder.final_layer_norm.weight", {d_model});
        pv_testing::TempDir dir;
        tensor::save_safetensors(w, dir / "t5.safetensors");

        T5Config config = json::read<T5Config>(R"({"vocab_size": 20, "d_model": 16, "d_kv": 4, "d_ff": 24,
            "num_layers": 2, "num_heads": 2, "relative_attention_num_buckets": 8, "relative_attention_max_distance": 16,
            "dropout_rate": 0.1, "layer_norm_epsilon": 1e-6, "initializer_factor": 1.0, "is_encoder_decoder": true,
            "pad_token_id": 0, "eos_token_id": 1})");
        if (c.gated) config.feed_forward_proj = json::Value("gated-gelu");
        const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "t5.safetensors"}, DType::F32,
                                                                     tensor::Device::cpu());
        T5EncoderModel model(config, vb, /*offload=*/c.gated);
        std::vector<std::uint32_t> ids;
        for (std::size_t b = 0; b < 2; ++b)
            for (std::size_t t = 0; t < c.length; ++t) ids.push_back(static_cast<std::uint32_t>((b * 7 + t * 3) % vocab));
        const Tensor ids_t = tensor::from_vector(ids, {2, c.length});
        const Tensor ours = model.forward(ids_t);
        ASSERT_EQ(ours.shape(), tensor::Shape({2, c.length, d_model}));

        auto inputs = w;
        inputs["ids"] = ids_t.to_dtype(DType::F32);
        const std::map<std::string, double> cfg = {{"cfg_buckets", 8}, {"cfg_max_distance", 16}, {"cfg_heads", 2},
                                                   {"cfg_d_kv", 4},    {"cfg_layers", 2},        {"cfg_gated", c.gated}};
        for (const auto& [k, v] : cfg) inputs[k] = tensor::scalar(v);
        const auto ref = testing::run_torch(inputs, kTorchT5);
        if (!testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
        ASSERT_TRUE(ref) << "the torch reference failed";
        const auto a = ours.to_vec<float>();
        const auto r = ref->at("y").to_vec<float>();
        ASSERT_EQ(a.size(), r.size());
        // The attention products run in F16.
        for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], r[k], 2e-2) << k;
    }
}

TEST(T5Encoder, MissingTensorNamesIt) {
    pv_testing::TempDir dir;
    tensor::save_safetensors({{"shared.weight", tensor::zeros({4, 4})}}, dir / "t5.safetensors");
    const T5Config config = json::read<T5Config>(R"({"vocab_size": 4, "d_model": 4, "d_kv": 2, "d_ff": 8,
        "num_layers": 1, "num_heads": 2, "relative_attention_num_buckets": 8, "dropout_rate": 0.1,
        "layer_norm_epsilon": 1e-6, "initializer_factor": 1.0, "is_encoder_decoder": true, "pad_token_id": 0,
        "eos_token_id": 1})");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "t5.safetensors"}, DType::F32, tensor::Device::cpu());
    try {
        T5EncoderModel model(config, vb);
        FAIL() << "built without its weights";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("encoder.block.0.layer.0.SelfAttention.q.weight"), std::string::npos) << e.what();
    }
}

// The gated block on one width: wi_0 gives 1, wi_1 gives 2, so the block
// adds 2 × act(1) to its input (the norm of 1 is 1); zero stays zero.
TEST(T5GatedFeedForward, ActivationNumbersAndZeroInput) {
    using K = layers::LayerActivation::Kind;
    struct Case {
        K activation;
        float x;
        float want;
    };
    const Case cases[] = {
        {K::NewGelu, 1.f, 1.f + 2.f * 0.8411920f},
        {K::Silu, 1.f, 1.f + 2.f * 0.7310586f},
        {K::NewGelu, 0.f, 0.f},
        {K::Silu, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        T5Block block;
        block.ff.layer_norm = {tensor::from_vector<float>({1.f}, {1}), 1e-6};
        block.ff.wi_0 = layers::Linear{tensor::from_vector<float>({1.f}, {1, 1}), std::nullopt};
        block.ff.wi_1 = layers::Linear{tensor::from_vector<float>({2.f}, {1, 1}), std::nullopt};
        block.ff.wo = layers::Linear{tensor::from_vector<float>({1.f}, {1, 1}), std::nullopt};
        block.ff.act = {true, {c.activation}};
        const Tensor y = t5_ff_forward(block, tensor::from_vector<float>({c.x}, {1, 1, 1}));
        EXPECT_NEAR(y.to_vec<float>()[0], c.want, 1e-5) << static_cast<int>(c.activation) << " " << c.x;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::t5
