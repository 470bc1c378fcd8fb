// The FLUX autoencoder's decoder against a torch decoder on tiny random
// weights; shapes and the configuration's refusals.

#include "velto-nimbrel-core/diffusion_models/flux/autoencoder.hpp"
#include "velto-nimbrel-core/diffusion_models/flux/tests/tiny_autoencoder.hpp"
#include "velto-nimbrel-core/layers/tests/torch_reference.hpp"

#include "platform/tensor/ops.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::diffusion_models::flux {
namespace {

using tensor::DType;
using tensor::Tensor;

velto_nimbrel_quant::ShardedWeights write_and_map(const std::map<std::string, Tensor>& w, const pv_testing::TempDir& dir) {
    tensor::save_safetensors(w, dir / "ae.safetensors");
    return velto_nimbrel_quant::safetensors_mmap_load_b({dir / "ae.safetensors"}, DType::F32, tensor::Device::cpu());
}

TEST(FluxAutoEncoder, DecoderMatchesTorch) {
    struct Case {
        const char* name;
        FluxAutoEncoderConfig config;
        std::size_t batch, h, w;
    };
    const Case cases[] = {
        {"two levels", {3, 3, {8, 16}, 1, 4, 0.5, 0.1, 4}, 2, 3, 5},
        {"one level, no encoder blocks", {3, 3, {8}, 0, 4, 0.3611, 0.1159, 2}, 1, 4, 4},
        {"three levels", {3, 3, {4, 8, 8}, 1, 2, 1.0, 0.0, 2}, 1, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = testing::tiny_autoencoder_weights(c.config, 31);
        pv_testing::TempDir dir;
        const FluxAutoEncoder ae = flux_autoencoder_new(c.config, write_and_map(w, dir));
        tensor::Generator gen(2);
        const Tensor z = tensor::randn({c.batch, c.config.latent_channels, c.h, c.w}, 0, 1, DType::F32, &gen);
        const Tensor ours = flux_decode(ae, z);
        const std::size_t up = std::size_t{1} << (c.config.block_out_channels.size() - 1);
        ASSERT_EQ(ours.shape(), tensor::Shape({c.batch, c.config.out_channels, c.h * up, c.w * up}));
        auto inputs = w;
        inputs["z"] = z;
        const std::string call = fmt::format("o['x'] = ae_decode(i, i['z'], {}, {}, {}, {}, {})\n",
                                             c.config.block_out_channels.size(), c.config.layers_per_block,
                                             c.config.norm_num_groups, c.config.scaling_factor, c.config.shift_factor);
        const auto ref = velto_nimbrel_core::testing::run_torch(inputs, std::string(testing::kTorchDecoder) + call);
        if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not available";
        ASSERT_TRUE(ref) << "the torch reference failed";
        const auto a = ours.to_vec<float>(), r = ref->at("x").to_vec<float>();
        ASSERT_EQ(a.size(), r.size());
        for (std::size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], r[k], 1e-2) << k;
    }
}

TEST(FluxAutoEncoder, RefusesBadConfigurations) {
    struct Case {
        const char* name;
        FluxAutoEncoderConfig config;
        const char* message_part;
    };
    const Case cases[] = {
        {"group count not dividing", {3, 3, {8}, 1, 4, 1.0, 0.0, 3}, "must divide"},
        {"no levels", {3, 3, {}, 1, 4, 1.0, 0.0, 2}, "block_out_channels"},
    };
    for (const Case& c : cases) {
        FluxAutoEncoderConfig weights_config = c.config;
        if (weights_config.block_out_channels.empty()) weights_config.block_out_channels = {8};
        weights_config.norm_num_groups = 2;
        pv_testing::TempDir dir;
        const auto vb = write_and_map(testing::tiny_autoencoder_weights(weights_config, 1), dir);
        try {
            (void)flux_autoencoder_new(c.config, vb);
            ADD_FAILURE() << c.name << ": built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(json::read<FluxAutoEncoderConfig>(R"({"in_channels": 3})"), base::Error);
}

TEST(FluxAutoEncoder, UpsampleDoublesAndChecksRank) {
    const AutoEncoderUpsample up{{tensor::ones({2, 2, 3, 3}), tensor::zeros({2}), {.padding = {1, 1}}}};
    EXPECT_EQ(autoencoder_upsample_forward(up, tensor::ones({1, 2, 1, 1}, DType::BF16)).shape(), tensor::Shape({1, 2, 2, 2}));
    EXPECT_EQ(autoencoder_upsample_forward(up, tensor::ones({1, 2, 1, 1}, DType::BF16)).dtype(), DType::BF16);
    EXPECT_THROW(autoencoder_upsample_forward(up, tensor::ones({2, 1, 1})), base::Error);
}

}  // namespace
}  // namespace velto_nimbrel_core::diffusion_models::flux
