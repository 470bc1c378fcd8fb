// The CLIP text transformer against a torch implementation of the same maths
// on tiny random weights.

#include "velto-nimbrel-core/diffusion_models/clip/text.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::diffusion_models::clip {
namespace {

using tensor::DType;
using tensor::Tensor;

const char* kTorchClip = R"PY(
L, H = int(i["cfg_layers"].item()), int(i["cfg_heads"].item())
ids = i["ids"].long()
b, s = ids.shape
p = "text_model."
x = F.embedding(ids, i[p + "embeddings.token_embedding.weight"]) + i[p + "embeddings.position_embedding.weight"][:s]
width = x.shape[-1]
mask = torch.full((s, s), float("-inf")).triu(1)
lin = lambda t, n: t @ i[n + ".weight"].T + i[n + ".bias"]
ln = lambda t, n: F.layer_norm(t, (width,), i[n + ".weight"], i[n + ".bias"], 1e-5)
for l in range(L):
    q = p + f"encoder.layers.{l}."
    h = ln(x, q + "layer_norm1")
    sp = lambda t: t.reshape(b, s, H, width // H).transpose(1, 2)
    qq, kk, vv = sp(lin(h, q + "self_attn.q_proj")), sp(lin(h, q + "self_attn.k_proj")), sp(lin(h, q + "self_attn.v_proj"))
    att = torch.softmax(qq @ kk.transpose(-1, -2) / (width // H) ** 0.5 + mask, -1) @ vv
    x = x + lin(att.transpose(1, 2).reshape(b, s, width), q + "self_attn.out_proj")
    f = lin(ln(x, q + "layer_norm2"), q + "mlp.fc1")
    x = x + lin(f * torch.sigmoid(1.702 * f), q + "mlp.fc2")
x = ln(x, p + "final_layer_norm")
o["pooled"] = x[torch.arange(b), ids.argmax(-1)]
)PY";

TEST(ClipText, PooledVectorMatchesTorch) {
    struct Case {
        std::vector<std::uint32_t> ids;
        std::size_t batch;
        std::vector<std::size_t> argmax;  // per row
    };
    const Case cases[] = {
        {{3, 9, 1, 29, 4, 2, /**/ 5, 6, 7, 8, 10, 31}, 2, {3, 5}},
        {{17, /**/ 4}, 2, {0, 0}},
    };
    const std::size_t vocab = 32, width = 16, inter = 24, heads = 4, layers = 2, positions = 8;
    tensor::Generator gen(11);
    std::map<std::string, Tensor> w;
    const auto put = [&](const std::string& name, tensor::Shape shape) {
        w[name] = tensor::randn(shape, 0.0, 0.3, DType::F32, &gen);
    };
    put("text_model.embeddings.token_embedding.weight", {vocab, width});
    put("text_model.embeddings.position_embedding.weight", {positions, width});
    const auto linear = [&](const std::string& name, std::size_t in, std::size_t out) {
        put(name + ".weight", {out, in});
        put(name + ".bias", {out});
    };
    for (std::size_t l = 0; l < layers; ++l) {
        const std::string p = "text_model.encoder.layers." + std::to_string(l) + ".";
        for (const char* m : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(p + "self_attn." + m, width, width);
        linear(p + "mlp.fc1", width, inter);
        linear(p + "mlp.fc2", inter, width);
        put(p + "layer_norm1.weight", {width});
        put(p + "layer_norm1.bias", {width});
        put(p + "layer_norm2.weight", {width});
        put(p + "layer_norm2.bias", {width});
    }
    put("text_model.final_layer_norm.weight", {width});
    put("text_model.final_layer_norm.bias", {width});
    pv_testing::TempDir dir;
    tensor::save_safetensors(w, dir / "clip.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "clip.safetensors"}, DType::F32,
                                                                 tensor::Device::cpu());
    const ClipTextConfig config{.vocab_size = vocab, .projection_dim = width, .hidden_act = ClipActivation::QuickGelu,
                                .intermediate_size = inter, .max_position_embeddings = positions,
                                .num_hidden_layers = layers, .num_attention_heads = heads};
    const ClipTextTransformer model = clip_text_transformer_new(vb, config);

    for (const Case& c : cases) {
        const std::size_t s = c.ids.size() / c.batch;
        const Tensor ids = tensor::from_vector(c.ids, {c.batch, s});
        const Tensor pooled = clip_text_forward(model, ids);
        ASSERT_EQ(pooled.shape(), tensor::Shape({c.batch, width}));
        // Each row is the final hidden state at its own largest id: the same
        // row comes out when the other row of the batch is left out.
        for (std::size_t b = 0; b < c.batch; ++b) {
            const Tensor alone = clip_text_forward(model, ids.narrow(0, b, 1).contiguous());
            const auto x = alone.to_vec<float>();
            const auto y = pooled.get(b).to_vec<float>();
            for (std::size_t k = 0; k < width; ++k) ASSERT_NEAR(x[k], y[k], 1e-5);
        }
        auto inputs = w;
        inputs["ids"] = ids.to_dtype(DType::F32);
        inputs["cfg_layers"] = tensor::scalar(static_cast<double>(layers));
        inputs["cfg_heads"] = tensor::scalar(static_cast<double>(heads));
        const auto ref = testing::run_torch(inputs, kTorchClip);
        if (!testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
        ASSERT_TRUE(ref) << "the torch reference failed";
        const auto a = pooled.to_vec<float>();
        const auto r = ref->at("pooled").to_vec<float>();
        ASSERT_EQ(a.size(), r.size());
        for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], r[k], 1e-2) << k;
    }
}

TEST(ClipText, MissingLayerTensorFailsTheLoad) {
    pv_testing::TempDir dir;
    tensor::save_safetensors({{"text_model.embeddings.token_embedding.weight", tensor::zeros({4, 8})},
                              {"text_model.embeddings.position_embedding.weight", tensor::zeros({4, 8})}},
                             dir / "clip.safetensors");
    const auto vb = velto_nimbrel_quant::safetensors_mmap_load_b({dir / "clip.safetensors"}, DType::F32,
                                                                 tensor::Device::cpu());
    const ClipTextConfig config{.vocab_size = 4, .projection_dim = 8, .hidden_act = ClipActivation::QuickGelu,
                                .intermediate_size = 8, .max_position_embeddings = 4, .num_hidden_layers = 1,
                                .num_attention_heads = 2};
    try {
        (void)clip_text_transformer_new(vb, config);
        FAIL() << "built without its layers";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("text_model.encoder.layers.0."), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::clip
