#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"

#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/matformer/matformer.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/estimate_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;
using K = MultimodalLoaderKind;
using tensor::DType;
using u64 = std::uint64_t;
using Edits = std::vector<std::pair<std::string, json::Value>>;

std::string source_file(const std::string& relative) {
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core" / relative);
}
const DeviceMappedModelLoader& est(K kind) {
    const DeviceMappedModelLoader* e = builtin_multimodal_estimates(kind);
    if (!e) throw std::runtime_error("no built-in estimates");
    return *e;
}
ModelShapeRecord shape(K kind, const std::string& config) {
    auto s = est(kind).model_shape(config);
    return dynamic_cast<const ModelShape&>(*s).record();
}

const std::string kE2b = "vision_models/gemma3n/tests/gemma-3n-e2b-it.json";
const std::string kE4b = "vision_models/gemma3n/tests/gemma-3n-e4b-it.json";

TEST(Gemma3nEstimates, VisionTowerWalkAndChannelRounding) {
    EXPECT_EQ(gemma3n_round8(256), 256u);
    EXPECT_EQ(gemma3n_round8(100), 104u);
    EXPECT_EQ(gemma3n_round8(5), 8u);
    EXPECT_EQ(gemma3n_round8(11), 16u);
    EXPECT_EQ(gemma3n_round8(-3), 8u);
    EXPECT_EQ(gemma3n_vision_stage_elements(), 276216801u);
}

// The prompt enhancer's two presets, figures from the formulas by hand.
TEST(Gemma3nEstimates, PresetConfigurations) {
    struct Case {
        const char* name;
        std::string file;
        Edits edits;
        DType dtype;
        std::size_t p;
        std::size_t layers;
        u64 layer;
        u64 unmapped;
    };
    const Case cases[] = {
        {"e2b", kE2b, {}, DType::BF16, 1, 30, 124307104, 7144386154},
        {"e2b untied", kE2b, {{"text_config.tie_word_embeddings", false}}, DType::BF16, 1, 30, 124307104, 8219176554},
        // F16: the vision tower at four bytes an element; packed: a tied head counted.
        {"e2b p=4 f16", kE2b, {}, DType::F16, 4, 30, 33080992, 6904714284},
        {"e4b", kE4b, {}, DType::BF16, 1, 35, 224970400, 7820717674},
        {"e4b untied", kE4b, {{"text_config.tie_word_embeddings", false}}, DType::BF16, 1, 35, 224970400, 8895508074},
        {"e4b p=4 f16", kE4b, {}, DType::F16, 4, 35, 58246816, 7577113644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = patched(source_file(c.file), c.edits);
        EXPECT_EQ(est(K::Gemma3n).layer_weight_bytes(config, c.dtype, c.p, std::nullopt),
                  std::vector<std::size_t>(c.layers, c.layer));
        EXPECT_EQ(est(K::Gemma3n).unmapped_weight_bytes(config, c.dtype, c.p, std::nullopt), c.unmapped);
        EXPECT_EQ(est(K::Gemma3n).repeating_layer_count(config), c.layers);
        const ModelShapeRecord s = shape(K::Gemma3n, config);
        EXPECT_EQ(s.num_layers, c.layers);
        EXPECT_EQ(s.key_width, 2048u / 8);
        EXPECT_EQ(s.kv_head_count, 2u);
        EXPECT_EQ(s.max_seq_len, 32768u);
        EXPECT_EQ(s.sliding_window, std::nullopt);
    }
    const std::string e2b = source_file(kE2b);
    const auto& e = est(K::Gemma3n);
    EXPECT_EQ(e.mapped_peak_activation_elems(e2b, mm_params(4096, 1, 0)), 8u * (1024 + 188) * (1024 + 188));
    EXPECT_EQ(e.mapped_peak_activation_elems(e2b, mm_params(4096, 1, 2)), 8u * (1024 + 512 + 188) * (1024 + 512 + 188));
    EXPECT_EQ(e.unmapped_peak_activation_elems(e2b, mm_params(4096, 1, 1)), 5308416u);
    EXPECT_EQ(e.unmapped_peak_activation_elems(e2b, mm_params(4096, 3, 2)), 6u * 5308416);
    // Strides whose product exceeds 1280: no audio frames, the vision terms decide.
    EXPECT_EQ(e.unmapped_peak_activation_elems(
                  patched(e2b, {{"audio_config.sscp_conv_stride_size",
                                 json::Value::array({json::Value::array({64, 2}), json::Value::array({64, 2})})}}),
                  mm_params(4096, 1, 1)),
              5308416u);
    EXPECT_EQ(e.unmapped_sub_models(), (std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio}));
    for (const char* op : {"tower", "attention"}) {
        const std::string err = error_text([&] {
            if (std::string(op) == "tower") (void)e.unmapped_peak_activation_elems(e2b, text_params(10, 1));
            else (void)e.mapped_peak_activation_elems(e2b, text_params(10, 1));
        });
        EXPECT_EQ(err, "Expected multimodal AutoDeviceMapParams for this model!");
    }
}

std::optional<MatformerChoice> slice(const std::string& name, std::vector<u64> dims, std::vector<u64> skipped) {
    auto table = std::make_shared<matformer::MatformerSlicingTable>();
    (*table)["E2.98B"] = matformer::MatformerSlice{std::move(dims), std::move(skipped), 2.98};
    return MatformerChoice{table, name};
}

TEST(Gemma3nEstimates, MatformerSlices) {
    const std::string e4b = source_file(kE4b);  // 35 layers, 15 sharing their key/value caches
    const auto& e = est(K::Gemma3n);
    std::vector<u64> dims(10, 8192);
    dims.resize(30, 16384);
    const auto cut = slice("E2.98B", dims, {20, 21, 22, 23, 24});
    const auto l = e.layer_weight_bytes(e4b, DType::BF16, 1, cut);
    ASSERT_EQ(l.size(), 30u);
    EXPECT_EQ(l[0], 124307104u);   // width 8192
    EXPECT_EQ(l[10], 224970400u);  // width 16384
    EXPECT_EQ(l[29], 224970400u);
    // The per-layer input terms shrink with the layer count.
    EXPECT_EQ(e.unmapped_weight_bytes(e4b, DType::BF16, 1, cut), 7144386154u);
    EXPECT_EQ(e.repeating_layer_count(e4b), 35u);
    EXPECT_EQ(shape(K::Gemma3n, e4b).num_layers, 35u);

    // Layers 18 and 19 feed the shared caches.
    for (u64 reserved : {18u, 19u}) {
        const auto bad = slice("E2.98B", std::vector<u64>(34, 8192), {reserved});
        EXPECT_EQ(error_text([&] { (void)e.layer_weight_bytes(e4b, DType::BF16, 1, bad); }), "Layers 18 and 19 are reserved.");
        EXPECT_EQ(error_text([&] { (void)e.unmapped_weight_bytes(e4b, DType::BF16, 1, bad); }), "Layers 18 and 19 are reserved.");
    }
    EXPECT_EQ(error_text([&] { (void)e.layer_weight_bytes(e4b, DType::BF16, 1, slice("E9B", dims, {})); }),
              "Matformer slice 'E9B' not found in config");
    // A width list shorter than the kept layers.
    EXPECT_NE(error_text([&] { (void)e.layer_weight_bytes(e4b, DType::BF16, 1, slice("E2.98B", {8192}, {})); })
                  .find("`FFN Hidden Dims`"),
              std::string::npos);
}

}  // namespace
}  // namespace velto_nimbrel_core
