// The CLIP vision tower against a torch implementation on tiny random weights.

#include "velto-nimbrel-core/vision_models/clip/vision.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velto_nimbrel_core::vision_models::clip {
namespace {

using tensor::DType;
using tensor::Tensor;

const ClipVisionConfig kConfig{.hidden_size = 8, .intermediate_size = 16, .num_hidden_layers = 2,
                               .num_attention_heads = 2, .num_channels = 3, .image_size = 8, .patch_size = 4};

std::map<std::string, Tensor> tower_weights() {
    tensor::Generator gen(13);
    std::map<std::string, Tensor> w;
    const auto put = [&](const std::string& n, tensor::Shape s, double mean = 0) {
        w[n] = tensor::randn(s, mean, 0.3, DType::F32, &gen);
    };
    const std::size_t d = kConfig.hidden_size, f = kConfig.intermediate_size;
    put("embeddings.class_embedding", {d});
    put("embeddings.position_embedding.weight", {5, d});
    put("embeddings.patch_embedding.weight", {d, 3, 4, 4});
    for (const char* n : {"pre_layrnorm", "post_layernorm"}) {
        put(std::string(n) + ".weight", {d}, 1.0);
        put(std::string(n) + ".bias", {d});
    }
    for (std::size_t l = 0; l < kConfig.num_hidden_layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        for (const char* m : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            put(p + "self_attn." + m + ".weight", {d, d});
            put(p + "self_attn." + m + ".bias", {d});
        }
        put(p + "mlp.fc1.weight", {f, d});
        put(p + "mlp.fc1.bias", {f});
        put(p + "mlp.fc2.weight", {d, f});
        put(p + "mlp.fc2.bias", {d});
        for (const char* n : {"layer_norm1", "layer_norm2"}) {
            put(p + n + ".weight", {d}, 1.0);
            put(p + n + ".bias", {d});
        }
    }
    return w;
}

const char* kTorchTower = R"PY(
x = F.conv2d(i["pixels"], i["embeddings.patch_embedding.weight"], stride=4).flatten(2).transpose(1, 2)
b = x.shape[0]
x = torch.cat([i["embeddings.class_embedding"].expand(b, 1, -1), x], 1) + i["embeddings.position_embedding.weight"]
dm, H = x.shape[-1], 2
lin = lambda t, n: t @ i[n + ".weight"].T + i[n + ".bias"]
ln = lambda t, n: F.layer_norm(t, (dm,), i[n + ".weight"], i[n + ".bias"], 1e-5)
x = ln(x, "pre_layrnorm")
for l in range(2):
    q = f"encoder.layers.{l}."
    h = ln(x, q + "layer_norm1")
    sp = lambda t: t.reshape(b, -1, H, dm // H).transpose(1, 2)
    qq, kk, vv = sp(lin(h, q + "self_attn.q_proj")), sp(lin(h, q + "self_attn.k_proj")), sp(lin(h, q + "self_attn.v_proj"))
    a = torch.softmax(qq @ kk.transpose(-1, -2) / (dm // H) ** 0.5, -1) @ vv
    x = x + lin(a.transpose(1, 2).reshape(b, -1, dm), q + "self_attn.out_proj")
    f = lin(ln(x, q + "layer_norm2"), q + "mlp.fc1")
    x = x + lin(f * torch.sigmoid(1.702 * f), q + "mlp.fc2")
    o[f"layer{l}"] = x
o["pooled"] = ln(x[:, 0], "post_layernorm")
)PY";

TEST(ClipVision, StatesMatchTorch) {
    const auto w = tower_weights();
    pv_testing::TempDir dir;
    tensor::save_safetensors(w, dir / "v.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "v.safetensors"}, DType::F32, tensor::Device::cpu());
    const ClipVisionTransformer tower = clip_vision_transformer_new(kConfig, vb);
    tensor::Generator gen(2);
    const Tensor pixels = tensor::randn({2, 3, 8, 8}, 0, 1, DType::F32, &gen);
    const auto states = clip_vision_transformer_forward(tower, pixels);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].shape(), tensor::Shape({2, 5, 8}));
    EXPECT_EQ(states[2].shape(), tensor::Shape({2, 8}));

    std::set<std::string> names;
    for (const auto& [name, t] : clip_residual_tensors(tower)) names.insert(name);
    std::set<std::string> expected;
    for (const auto& [name, t] : w) expected.insert(name);
    EXPECT_EQ(names, expected);

    auto inputs = w;
    inputs["pixels"] = pixels;
    const auto ref = velto_nimbrel_core::testing::run_torch(inputs, kTorchTower);
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
    ASSERT_TRUE(ref) << "the torch reference failed";
    const char* keys[] = {"layer0", "layer1", "pooled"};
    for (std::size_t s = 0; s < 3; ++s) {
        const auto a = states[s].to_vec<float>(), r = ref->at(keys[s]).to_vec<float>();
        ASSERT_EQ(a.size(), r.size());
        for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], r[k], 2e-2) << keys[s] << " " << k;
    }
}

TEST(ClipVision, RefusesAMissingClassEmbeddingAndEmptyShapes) {
    auto w = tower_weights();
    w.erase("embeddings.class_embedding");
    pv_testing::TempDir dir;
    tensor::save_safetensors(w, dir / "v.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "v.safetensors"}, DType::F32, tensor::Device::cpu());
    try {
        (void)clip_vision_transformer_new(kConfig, vb);
        FAIL() << "built with a random class token";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("embeddings.class_embedding"), std::string::npos) << e.what();
    }
    for (std::size_t ClipVisionConfig::*field :
         {&ClipVisionConfig::patch_size, &ClipVisionConfig::num_attention_heads, &ClipVisionConfig::num_hidden_layers}) {
        ClipVisionConfig broken = kConfig;
        broken.*field = 0;
        EXPECT_THROW(clip_vision_transformer_new(broken, vb), base::Error);
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::clip
