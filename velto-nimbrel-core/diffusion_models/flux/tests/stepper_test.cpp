// One whole generation on tiny models from a fake hub, stage by stage against
// torch implementations of the same maths; tokenisation and its limits.

#include "velto-nimbrel-core/diffusion_models/flux/stepper.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/flux_reference.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_flux.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_text_encoders.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::diffusion_models::flux {
namespace {

using tensor::DType;
using tensor::Tensor;

const FluxWidths kWidths{.hidden = 16, .mlp = 32, .axes_dim = {2, 2, 4}};
const FluxConfig kFluxConfig{64, testing::kClipWidth, testing::kT5Width, 2, 1, 1, false};
const FluxAutoEncoderConfig kAeConfig{3, 3, {4, 8}, 1, 16, 0.3611, 0.1159, 2};

void expect_near(const Tensor& a, const Tensor& b, double tol, const char* what) {
    ASSERT_EQ(a.shape(), b.shape()) << what;
    const auto x = a.to_dtype(DType::F32).to_vec<float>(), y = b.to_dtype(DType::F32).to_vec<float>();
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(x[k], y[k], tol) << what << " " << k;
}

struct Fixture {
    pv_testing::TempDir repos, cache, weights;
    std::unique_ptr<fake_hub::FakeHub> hub;
    std::map<std::string, Tensor> flux_w, ae_w;

    Fixture() {
        testing::write_text_encoder_repos(repos.path(), "tiny-owner");
        hub = std::make_unique<fake_hub::FakeHub>(fake_hub::Options{.root = repos.path()});
        flux_w = testing::tiny_flux_weights(kFluxConfig, kWidths, 51);
        ae_w = testing::tiny_autoencoder_weights(kAeConfig, 53);
        tensor::save_safetensors(flux_w, weights / "flux.safetensors");
        tensor::save_safetensors(ae_w, weights / "ae.safetensors");
    }
    hub::Api api() const {
        return hub::ApiBuilder::from_cache(hub::Cache(cache.path())).with_endpoint(hub->endpoint()).with_token(std::nullopt).build();
    }
    std::unique_ptr<FluxStepper> stepper(const std::string& owner = "tiny-owner") const {
        const auto map = [&](const char* name) {
            return velto_nimbrel_quant::safetensors_mmap_load_b({weights / name}, DType::F32, tensor::Device::cpu());
        };
        return FluxStepper::create(FluxStepperConfig::for_config(kFluxConfig), kFluxConfig, map("flux.safetensors"),
                                   kAeConfig, map("ae.safetensors"),
                                   {.dtype = DType::F32, .device = tensor::Device::cpu(), .silent = true,
                                    .weights_on_processor = false, .hub = api(), .t5_repo_owner = owner,
                                    .widths = kWidths});
    }
};

TEST(FluxStepper, GenerationMatchesTorchStageByStage) {
    Fixture f;
    auto stepper = f.stepper();
    EXPECT_EQ(stepper->max_seq_len(), 256u);
    tensor::Generator gen(77);
    stepper->set_noise_generator(&gen);
    Tensor t5, pooled, noise;
    std::vector<Tensor> steps;
    stepper->set_observer({.encoded = [&](const Tensor& a, const Tensor& b, const Tensor& c) { t5 = a, pooled = b, noise = c; },
                           .step = [&](const Tensor& x) { steps.push_back(x); }});
    const std::vector<std::string> prompts = {"a red fox", "the blue sky"};
    const Tensor images = stepper->forward(prompts, 32, 48);
    ASSERT_EQ(images.shape(), tensor::Shape({2, 3, 8, 12}));
    EXPECT_EQ(images.dtype(), DType::U8);
    ASSERT_EQ(t5.shape(), tensor::Shape({2, 256, testing::kT5Width}));
    ASSERT_EQ(steps.size(), 4u);

    // The ids the word tokenizers give, padded to 256 for T5.
    std::vector<float> t5_ids(2 * 256, 0.0f);
    const std::vector<std::vector<float>> rows = {{3, 4, 5, 1}, {7, 9, 10, 1}};
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t k = 0; k < 4; ++k) t5_ids[r * 256 + k] = rows[r][k];
    std::map<std::string, Tensor> inputs;
    for (const auto& [k, v] : testing::tiny_t5_weights(41)) inputs["t5." + k] = v;
    for (const auto& [k, v] : testing::tiny_clip_weights(43)) inputs["clip." + k] = v;
    for (const auto& [k, v] : f.flux_w) inputs[k] = v;
    for (const auto& [k, v] : f.ae_w) inputs[k] = v;
    testing::add_flux_settings(inputs, kFluxConfig, kWidths);
    inputs["t5_ids"] = tensor::from_vector(t5_ids, {2, 256});
    inputs["noise"] = noise;
    const std::string script = std::string(testing::kTorchTextEncoders) + testing::kTorchFlux + testing::kTorchDecoder + R"PY(
ids = i["t5_ids"].long()
o["t5"] = txt = t5_encode(i, ids)
cids = torch.tensor([[0, 2, 3, 4, 10], [0, 6, 8, 9, 10]])
o["pooled"] = vec = clip_pool(i, cids)
z = i["noise"]
b, c, h, w = z.shape
img = z.reshape(b, c, h // 2, 2, w // 2, 2).permute(0, 2, 4, 1, 3, 5).reshape(b, (h // 2) * (w // 2), 4 * c)
gi, gj = torch.meshgrid(torch.arange(h // 2), torch.arange(w // 2), indexing="ij")
img_ids = torch.stack([torch.zeros_like(gi), gi, gj], -1).reshape(1, -1, 3).repeat(b, 1, 1).float()
txt_ids = torch.zeros(b, txt.shape[1], 3)
ts = [1.0, 0.75, 0.5, 0.25, 0.0]
for s in range(4):
    pred = flux(i, "", img, img_ids, txt, txt_ids, torch.full((b,), ts[s]), vec)
    img = img + (ts[s + 1] - ts[s]) * pred
    o[f"step{s}"] = img
lat = img.reshape(b, h // 2, w // 2, c, 2, 2).permute(0, 3, 1, 4, 2, 5).reshape(b, c, h, w)
x = ae_decode(i, lat, 2, 1, 2, 0.3611, 0.1159)
o["pixels"] = ((x.clamp(-1, 1) + 1) * 127.5).to(torch.uint8).float()
)PY";
    const auto ref = velto_nimbrel_core::testing::run_torch(inputs, script);
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
    ASSERT_TRUE(ref) << "the torch reference failed";
    expect_near(t5, ref->at("t5"), 2e-2, "t5");
    expect_near(pooled, ref->at("pooled"), 3e-2, "pooled");
    for (std::size_t s = 0; s < 4; ++s) expect_near(steps[s], ref->at("step" + std::to_string(s)), 5e-2, "latent");
    // A pixel may land on the other side of a rounding boundary.
    expect_near(images.to_dtype(DType::F32), ref->at("pixels"), 1.0, "pixels");
}

TEST(FluxStepper, PromptLimitsAndTokenisation) {
    Fixture f;
    auto stepper = f.stepper();
    std::string long_prompt;
    for (int k = 0; k < 256; ++k) long_prompt += "a ";  // 256 words + the end marker
    try {
        (void)stepper->forward({long_prompt}, 16, 16);
        FAIL() << "257 T5 tokens accepted";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "T5 embedding length greater than 256, please shrink the prompt or use the -dev (with guidance "
                  "distillation) version.");
    }
    const auto t5_tok = tokenizers::Tokenizer::from_json(testing::word_tokenizer_json(testing::kWords, false));
    EXPECT_THROW(flux_tokenize(t5_tok, {}, tensor::Device::cpu()), base::Error);
    try {
        (void)flux_tokenize(t5_tok, {"a red", "fox"}, tensor::Device::cpu());
        FAIL() << "rows of different length";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("two elements have different len "), std::string::npos) << e.what();
    }
    EXPECT_EQ(flux_tokenize(t5_tok, {""}, tensor::Device::cpu()).to_vec<std::uint32_t>(), (std::vector<std::uint32_t>{1}));

    pv_testing::LogCapture logs;
    const Tensor cut = clip_cut_ids(tensor::zeros({2, 100}, DType::U32), 77);
    EXPECT_EQ(cut.shape(), tensor::Shape({2, 77}));
    EXPECT_TRUE(logs.contains("CLIP input length 100 exceeds max_position_embeddings (77), truncating.")) << logs.text();
    EXPECT_EQ(clip_cut_ids(tensor::zeros({1, 77}, DType::U32), 77).shape(), tensor::Shape({1, 77}));
}

TEST(FluxStepper, SettingsFollowTheGuidanceEmbedding) {
    FluxConfig dev = kFluxConfig;
    dev.guidance_embeds = true;
    const auto a = FluxStepperConfig::for_config(kFluxConfig), b = FluxStepperConfig::for_config(dev);
    EXPECT_EQ(a.step_count, 4u);
    EXPECT_FALSE(a.guided);
    EXPECT_FALSE(a.guidance_distilled);
    EXPECT_EQ(b.step_count, 50u);
    ASSERT_TRUE(b.guided);
    EXPECT_EQ(b.guided->shift_base, 0.5);
    EXPECT_EQ(b.guided->shift_max, 1.15);
    EXPECT_EQ(b.guided->guidance, 4.0);
}

TEST(FluxStepper, UnknownT5OwnerFailsTheGeneration) {
    Fixture f;
    EXPECT_THROW(f.stepper("nobody"), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::flux
