#include "velto-nimbrel-core/models/gdn/gdn.hpp"
#include "velto-nimbrel-core/models/gdn/gdn_config.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5/config.hpp"
#include "velto-nimbrel-core/vision_models/qwen3_5_moe/config.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::models::gdn {
namespace {

template <class Record>
Record record(std::size_t key_heads) {
    Record r;
    r.hidden_size = 2048;
    r.rms_norm_eps = 1e-6;
    r.linear_conv_kernel_dim = 4;
    r.linear_key_head_dim = 128;
    r.linear_value_head_dim = 128;
    r.linear_num_key_heads = key_heads;
    r.linear_num_value_heads = 32;
    return r;
}

TEST(GdnConfig, TheThreeRecordsGiveTheSameShapes) {
    const std::vector<std::shared_ptr<const GdnConfig>> views = {
        gdn_config(record<qwen3_next::Config>(16)),
        gdn_config(record<vision_models::qwen3_5::TextConfig>(16)),
        gdn_config(record<vision_models::qwen3_5_moe::TextConfig>(16)),
    };
    for (const auto& v : views) {
        EXPECT_EQ(v->key_dim(), 2048u);
        EXPECT_EQ(v->value_dim(), 4096u);
        EXPECT_EQ(v->conv_dim(), 8192u);
        EXPECT_EQ(v->hidden_size(), 2048u);
        EXPECT_EQ(v->linear_conv_kernel_dim(), 4u);
        EXPECT_EQ(v->rms_norm_eps(), 1e-6);
        EXPECT_FALSE(v->quantization_config());
        const GatedDeltaNetConfig c = gated_delta_net_config(*v);
        EXPECT_EQ(c.conv_dim(), 8192u);
        EXPECT_EQ(c.linear_num_value_heads, 32u);
    }
    // A view keeps its own copy: the record may go away.
    auto r = std::make_unique<qwen3_next::Config>(record<qwen3_next::Config>(16));
    const auto v = gdn_config(*r);
    r.reset();
    EXPECT_EQ(v->key_dim(), 2048u);
}

TEST(GdnConfig, NoKeyHeadsIsRefusedWhenTheLayerIsBuilt) {
    const auto v = gdn_config(record<vision_models::qwen3_5::TextConfig>(0));
    EXPECT_EQ(v->key_dim(), 0u);  // the view itself checks nothing
    const velto_nimbrel_quant::ShardedWeights weights(
        std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::map<std::string, tensor::Tensor, std::less<>>{}),
        tensor::DType::F32, tensor::Device::cpu());
    try {
        (void)gated_delta_net_new(weights, *v, LoadingMetadata{}, 0, {}, false);
        FAIL() << "built";
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("linear_num_key_heads"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::models::gdn
