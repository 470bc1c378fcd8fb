#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"

#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/matformer/matformer.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/estimate_fixtures.hpp"
#include "velto-nimbrel-core/vision_models/gemma4/config.hpp"
#include "velto-nimbrel-core/vision_models/minicpmo/config.hpp"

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


std::string vm_file(const std::string& path) { return source_file("vision_models/" + path); }
std::string minimal(const std::string& cases) {
    const json::Value v = json::parse(vm_file(cases));
    return json::write(*v.find("records")->as_array()[0].find("minimal"));
}
std::vector<std::size_t> layers(K kind, const std::string& config, DType dtype, std::size_t p) {
    return est(kind).layer_weight_bytes(config, dtype, p, std::nullopt);
}
std::size_t unmapped(K kind, const std::string& config, DType dtype, std::size_t p) {
    return est(kind).unmapped_weight_bytes(config, dtype, p, std::nullopt);
}
std::size_t tower(K kind, const std::string& config, const device_map::AutoDeviceMapParams& m) {
    return est(kind).unmapped_peak_activation_elems(config, m);
}
std::size_t attention(K kind, const std::string& config, const device_map::AutoDeviceMapParams& m) {
    return est(kind).mapped_peak_activation_elems(config, m);
}

TEST(MultimodalEstimates, SharedRules) {
    const std::vector<SubModelKind> vision{SubModelKind::Vision};
    const std::vector<SubModelKind> both{SubModelKind::Vision, SubModelKind::Audio};
    const struct {
        K kind;
        std::optional<std::vector<SubModelKind>> sub_models;
    } cases[] = {{K::Llava, vision},    {K::Phi3V, vision},     {K::Phi4MM, both},    {K::Gemma3, vision},
                 {K::Gemma3n, both},    {K::Gemma4, both},      {K::VLlama, vision},  {K::Qwen2VL, vision},
                 {K::Qwen3VL, vision},  {K::Qwen3_5, vision},   {K::Mistral3, vision}, {K::Llama4, vision}, {K::Idefics2, vision},
                 {K::Idefics3, vision}, {K::MiniCpmO, std::nullopt}, {K::Voxtral, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(multimodal_architecture_name(c.kind));
        EXPECT_EQ(est(c.kind).unmapped_sub_models(), c.sub_models);
        // The text variant: the message, before or after reading the record.
        for (const std::string config : {std::string("not json"), std::string("{}")}) {
            const std::string t = error_text([&] { (void)tower(c.kind, config, text_params(10, 1)); });
            const std::string a = error_text([&] { (void)attention(c.kind, config, text_params(10, 1)); });
            if (c.kind != K::Mistral3 || c.kind == K::Phi4MM) {
                EXPECT_EQ(a, "Expected multimodal AutoDeviceMapParams for this model!");
                EXPECT_EQ(t, "Expected multimodal AutoDeviceMapParams for this model!");
            } else {
                EXPECT_NE(a, "Expected multimodal AutoDeviceMapParams for this model!");  // the reader's error first
            }
        }
        EXPECT_THROW((void)est(c.kind).repeating_layer_count("not json"), base::Error);
    }
    // The automatic loader forwards to the architecture named.
    install_multimodal_arch_loaders();
    const auto autol = multimodal_arch_loader(K::Auto);
    const std::string gemma3 = vm_file("gemma3/tests/gemma-3-4b-it.json");
    EXPECT_EQ(autol->layer_weight_bytes(gemma3, DType::BF16, 2, std::nullopt), layers(K::Gemma3, gemma3, DType::BF16, 2));
    EXPECT_EQ(multimodal_arch_loader(K::Gemma3)->repeating_layer_count(gemma3), 34u);
}

TEST(MultimodalEstimates, Llava) {
    const std::string cfg = vm_file("llava/tests/llava-v1.6-mistral-7b.json");  // vision 336 / 14, 16 heads
    const u64 nh = 32;  // the text configuration's default heads
    EXPECT_EQ(attention(K::Llava, cfg, mm_params(4096, 1, 1)), nh * 1600 * 1600);
    EXPECT_EQ(tower(K::Llava, cfg, mm_params(4096, 2, 3)), 2u * 576 * 576 * 3 * 16);
    // 340 / 14 rounds down to 24 patches a side.
    EXPECT_EQ(tower(K::Llava, patched(cfg, {{"vision_config.image_size", 340}}), mm_params(4096, 1, 1)), 576u * 576 * 16);
    // Halving rounds each projection on its own; the norms stay.
    const std::string odd = patched(cfg, {{"text_config.hidden_size", 30}, {"text_config.num_attention_heads", 4},
                                          {"text_config.num_key_value_heads", 2}, {"text_config.intermediate_size", 7},
                                          {"text_config.num_hidden_layers", 3}});
    const u64 h = 30, hd = 7, q = 4 * h * hd, kv = h * hd * 2, mlp = h * 7;
    EXPECT_EQ(layers(K::Llava, odd, DType::F32, 2), std::vector<std::size_t>(3, 4 * (2 * (q / 2 + h + kv / 2) + 3 * (mlp / 2))));
    // Both ends are counted whatever p is.
    const u64 v = 32064, lv = 24, hv = 1024, iv = 4096, np = 576, ps = 14;
    const u64 vision = lv * (iv + hv + hv * (4 * hv + 2 * iv + 6)) + hv * (np + 3 * ps * ps + 4) + np + 1;
    EXPECT_EQ(unmapped(K::Llava, odd, DType::F32, 1), 4 * (vision + h * (hv + h + 2) + 2 * (v * h + h)));
    const ModelShapeRecord s = shape(K::Llava, odd);
    EXPECT_EQ(s.key_width, 7u);
    EXPECT_EQ(s.kv_head_count, 2u);
    EXPECT_EQ(s.sliding_window, std::nullopt);
}

TEST(MultimodalEstimates, PhiVisionAndMultimodal) {
    const std::string v3 = vm_file("phi3/tests/phi-3.5-vision-instruct.json");
    EXPECT_EQ(attention(K::Phi3V, v3, mm_params(512, 1, 2)), 32u * 1666 * 1666);
    EXPECT_EQ(tower(K::Phi3V, v3, mm_params(512, 2, 3)), 2u * 3 * 32 * 332929);
    const u64 h = 3072, d = 1024, vh = 32064ull * 3072;
    const auto base = [&](const Edits& e, std::size_t p) {
        return unmapped(K::Phi3V, patched(v3, e), DType::F32, p) / 4;
    };
    const Edits linear{{"embd_layer.projection_cls", nullptr}, {"embd_layer.with_learnable_separator", false}};
    EXPECT_EQ(base(linear, 1), h + vh + vh + (d + 1) * h + 303456833);
    EXPECT_EQ(base({{"embd_layer.use_hd_transform", false}}, 1) - base(linear, 1), 8 * d + (h + d + 2) * h - (d + 1) * h);
    EXPECT_EQ(base({}, 1) - base(linear, 1), 8 * d + (h + 4 * d + 2) * h - (d + 1) * h);
    EXPECT_EQ(base(Edits{linear[0], linear[1], {"tie_word_embeddings", true}}, 1), h + vh + (d + 1) * h + 303456833);
    EXPECT_EQ(base(Edits{linear[0], linear[1], {"tie_word_embeddings", true}}, 4), h + 2 * (vh / 4) + (d + 1) * h + 303456833);
    EXPECT_EQ(error_text([&] { (void)base({{"embd_layer.projection_cls", "conv"}}, 1); }), "projection_cls=`conv` not implemented.");

    const std::string v4 = vm_file("phi4/tests/phi-4-multimodal-instruct.json");  // 24 heads, 8 KV, tied
    EXPECT_EQ(tower(K::Phi4MM, "not json", mm_params(512, 1, 1, {448, 448})), 1u * 1025 * 2 * (16400 + 3456));
    EXPECT_EQ(tower(K::Phi4MM, v4, mm_params(512, 2, 3, {449, 448})), 2u * 1025 * 3 * (3 * 16400 + 3456));
    EXPECT_EQ(attention(K::Phi4MM, v4, mm_params(100, 1, 2)), 24u * (2050 + 100) * (2050 + 100));
    const u64 v4h = 200064ull * 3072;
    const std::string plain = patched(v4, {{"embd_layer.image_embd_layer", nullptr}});
    EXPECT_EQ(unmapped(K::Phi4MM, plain, DType::F32, 1), 4 * (v4h + h));
    const std::string lin = patched(v4, {{"embd_layer.image_embd_layer.projection_cls", "linear"},
                                         {"embd_layer.image_embd_layer.with_learnable_separator", false}});
    EXPECT_EQ(unmapped(K::Phi4MM, lin, DType::F32, 1) - unmapped(K::Phi4MM, plain, DType::F32, 1),
              4 * ((1152ull + 1) * h + 413324784));
    // Without the image layer the projection is never examined.
    EXPECT_EQ(unmapped(K::Phi4MM, patched(plain, {{"embd_layer.audio_embd_layer.projection_cls", "conv"}}), DType::F32, 1),
              4 * (v4h + h));
    // Without num_key_value_heads the query heads stand in.
    const std::string nokv = patched(v4, {{"num_key_value_heads", nullptr}});
    EXPECT_EQ(shape(K::Phi4MM, nokv).kv_head_count, 24u);
    const u64 hd = 128, in = 8192;
    EXPECT_EQ(layers(K::Phi4MM, nokv, DType::F32, 1)[0], 4 * (24 * h * hd + in * 2 * h + h * (24 + 48) * hd + 2 * h + h * in));
    EXPECT_THROW((void)layers(K::Phi4MM, "not json", DType::F32, 1), base::Error);
}

TEST(MultimodalEstimates, Gemma3BothForms) {
    const std::string with = vm_file("gemma3/tests/gemma-3-4b-it.json");  // 896 / 14: 4096 patches
    const std::string text = json::write(*json::parse(with).find("text_config"));
    const u64 nh = 8;
    EXPECT_EQ(tower(K::Gemma3, text, mm_params(4096, 1, 1)), 0u);
    EXPECT_EQ(attention(K::Gemma3, text, mm_params(4096, 1, 5)), nh * 1024 * 1024);
    EXPECT_EQ(attention(K::Gemma3, with, mm_params(4096, 1, 2)), nh * (1024 + 2 * 4097) * (1024 + 2 * 4097));
    EXPECT_EQ(tower(K::Gemma3, with, mm_params(4096, 2, 1)), 16u * 2 * 4097 * 4097);
    EXPECT_EQ(est(K::Gemma3).unmapped_sub_models(), (std::vector<SubModelKind>{SubModelKind::Vision}));
    const u64 hv = 1152, iv = 4304;
    const u64 vis = 27 * (hv + iv + (2 * iv + 4 * hv + 8) * hv) + hv * (14 * 14 * 3 + 64 * 64 + 1);
    EXPECT_EQ(unmapped(K::Gemma3, with, DType::F32, 1) - unmapped(K::Gemma3, text, DType::F32, 1), 4 * vis);
    const u64 vh = 262208ull * 2560;
    EXPECT_EQ(unmapped(K::Gemma3, text, DType::F32, 2) - unmapped(K::Gemma3, text, DType::F32, 1), 4 * (2 * (vh / 2) - vh));
    // Biases: q + 2 kv + H more per layer; the shape reads H / nh, not head_dim.
    const u64 q = 8 * 256, kv = 4 * 256;
    EXPECT_EQ(layers(K::Gemma3, patched(text, {{"attention_bias", true}}), DType::F32, 1)[0] - layers(K::Gemma3, text, DType::F32, 1)[0],
              4 * (q + 2 * kv + 2560));
    EXPECT_EQ(shape(K::Gemma3, with).key_width, 2560u / 8);
    EXPECT_EQ(error_text([&] { (void)layers(K::Gemma3, "[1]", DType::F32, 1); }).rfind(
                  "data did not match any variant of untagged enum Gemma3Config", 0),
              0u);
}

TEST(MultimodalEstimates, Gemma4LayerKindsAndTowers) {
    const std::string base = minimal("gemma4/tests/config_cases.json");
    const auto kinds = [&](const Edits& e) {
        const auto l = layers(K::Gemma4, patched(base, e), DType::F32, 1);
        std::string out;
        for (auto b : l) out += b == l.back() ? 'G' : 's';
        return out;
    };
    EXPECT_EQ(kinds({{"text_config.num_hidden_layers", 6}, {"text_config.sliding_window_pattern", 6}}), "sssssG");
    EXPECT_EQ(kinds({{"text_config.num_hidden_layers", 7}, {"text_config.sliding_window_pattern", 6}}), "sssssGG");
    EXPECT_EQ(kinds({{"text_config.num_hidden_layers", 1}, {"text_config.sliding_window_pattern", 0}}), "G");
    EXPECT_NE(error_text([&] {
                  (void)layers(K::Gemma4, patched(base, {{"text_config.sliding_window_pattern", 0}}), DType::F32, 1);
              }).find("`sliding_window_pattern`"),
              std::string::npos);
    // One layer by hand: X + 2d + H (d (2 nh + k + v) + 3 I + 4), then (s e) / p.
    const std::string one = patched(base, {{"text_config.num_hidden_layers", 1},
                                           {"text_config.hidden_size", 10},
                                           {"text_config.intermediate_size", 7},
                                           {"text_config.num_attention_heads", 3},
                                           {"text_config.num_key_value_heads", 2},
                                           {"text_config.num_global_key_value_heads", 1},
                                           {"text_config.global_head_dim", 5},
                                           {"text_config.hidden_size_per_layer_input", 0},
                                           {"text_config.enable_moe_block", false},
                                           {"text_config.attention_k_eq_v", false}});
    const u64 e = 1 + 2 * 5 + 10 * (5 * (6 + 1 + 1) + 21 + 4);
    EXPECT_EQ(layers(K::Gemma4, one, DType::BF16, 2), std::vector<std::size_t>{(2 * e) / 2});
    EXPECT_EQ(layers(K::Gemma4, one, DType::F32, 3), std::vector<std::size_t>{(4 * e) / 3});
    EXPECT_EQ(layers(K::Gemma4, patched(one, {{"text_config.attention_k_eq_v", true}}), DType::F32, 1)[0], 4 * (e - 10 * 5));
    EXPECT_EQ(layers(K::Gemma4, patched(one, {{"text_config.num_global_key_value_heads", nullptr}}), DType::F32, 1)[0],
              4 * (e + 10 * 5 * 2));
    // The attention estimate grows with S uncapped; audio adds 750 tokens.
    const u64 nh = json::read<vision_models::gemma4::Gemma4Config>(base).text_config.num_attention_heads;
    const bool audio = json::read<vision_models::gemma4::Gemma4Config>(base).audio_config.has_value();
    const u64 extra = audio ? 750 : 0;
    EXPECT_EQ(attention(K::Gemma4, base, mm_params(5000, 1, 2)), nh * (5000 + 560 + extra) * (5000 + 560 + extra));
    EXPECT_EQ(attention(K::Gemma4, patched(base, {{"vision_soft_tokens_per_image", 70}}), mm_params(100, 1, 2)),
              nh * (100 + 140 + extra) * (100 + 140 + extra));
    // F16 counts the vision tower at four bytes an element, the rest at two.
    const std::string small = patched(base, {{"audio_config", nullptr},
                                             {"vision_config.hidden_size", 12},
                                             {"vision_config.patch_size", 3},
                                             {"vision_config.position_embedding_size", 5},
                                             {"vision_config.num_hidden_layers", 2},
                                             {"vision_config.head_dim", 4},
                                             {"vision_config.num_key_value_heads", 2},
                                             {"vision_config.num_attention_heads", 3},
                                             {"vision_config.intermediate_size", 7}});
    const u64 hv = 12, H = json::read<vision_models::gemma4::Gemma4Config>(base).text_config.hidden_size;
    const u64 vision = hv * 3 * 3 * 3 + 2 * hv * 5 + 2 * (2 * 4 + 4 * hv + hv * (4 * (3 * 2 + 3) + 3 * 7)) + hv * H;
    EXPECT_EQ(unmapped(K::Gemma4, small, DType::F16, 1) - unmapped(K::Gemma4, small, DType::BF16, 1), 2 * vision);
    EXPECT_EQ(est(K::Gemma4).unmapped_sub_models(), (std::vector<SubModelKind>{SubModelKind::Vision, SubModelKind::Audio}));
}

TEST(MultimodalEstimates, LlamaVision) {
    const std::string cfg = vm_file("mllama/tests/llama-3.2-11b-vision-instruct.json");  // 560 / 14, 4 tiles, 16 heads
    EXPECT_EQ(tower(K::VLlama, cfg, mm_params(100, 1, 1)), 16u * 6432 * 6432);
    EXPECT_EQ(attention(K::VLlama, cfg, mm_params(8192, 1, 0)), 32u * 1024 * 1024);
    EXPECT_EQ(attention(K::VLlama, cfg, mm_params(8192, 1, 1)), 32u * 6432 * 6432);
    // A patch count already a multiple of 8 still grows by 8: 16 / 4 = 4, 16 patches, 24 positions.
    EXPECT_EQ(tower(K::VLlama, patched(cfg, {{"vision_config.image_size", 16}, {"vision_config.patch_size", 4},
                                             {"vision_config.max_num_tiles", 1}}),
                    mm_params(100, 1, 1)),
              16u * 24 * 24);
    const std::string x = patched(cfg, {{"text_config.cross_attention_layers", json::Value::array({3, 8, 13, 18, 23, 28, 33, 38})}});
    const auto one = layers(K::VLlama, x, DType::F32, 1), four = layers(K::VLlama, x, DType::F32, 4);
    ASSERT_EQ(one.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        const bool cross = i % 5 == 3;
        EXPECT_EQ(four[i] == one[i], cross) << i;
    }
    const u64 h = 4096;
    EXPECT_EQ(one[0] - four[0], 4 * ((2 * (128 * h * 8 + 128 * h * 32) + 3 * h * 14336) -
                                     (2 * ((128 * h * 8) / 4 + (128 * h * 32) / 4) + 3 * ((h * 14336) / 4))));
    // No aspect ratios: tA = tl.
    const std::string none = patched(cfg, {{"vision_config.supported_aspect_ratios", json::Value::array()}});
    const std::string one_ratio = patched(cfg, {{"vision_config.supported_aspect_ratios", json::Value::array({json::Value::array({1, 1})})}});
    const u64 hv = 1280, pp1 = 1601;
    EXPECT_EQ(unmapped(K::VLlama, one_ratio, DType::F32, 1) - unmapped(K::VLlama, none, DType::F32, 1),
              4 * (2 * hv * 4 + hv * 4 * pp1));
}

TEST(MultimodalEstimates, QwenVisionFamily) {
    const std::string q2 = vm_file("qwen2vl/tests/qwen2-vl-2b-instruct.json");
    const std::string q3 = vm_file("qwen3_vl/tests/qwen3-vl-4b-instruct.json");
    const std::string q35 = vm_file("qwen3_5/tests/qwen3.5-4b.json");
    // 448 / 14 / 2: 256 merged tokens of 1024 patches.
    EXPECT_EQ(attention(K::Qwen2VL, q2, mm_params(100, 1, 2, {448, 448})), 12u * (100 + 512) * (100 + 512));
    EXPECT_EQ(tower(K::Qwen2VL, q2, mm_params(100, 1, 2, {448, 448})), 2u * 16 * 1024 * 1024);
    EXPECT_EQ(tower(K::Qwen2VL, q2, mm_params(100, 1, 0, {448, 448})), 0u);
    EXPECT_EQ(attention(K::Qwen2VL, q2, mm_params(2000, 1, 0)), 12u * 1024 * 1024);
    // Tied: the embedding once unpacked, twice packed.
    const u64 vh = 151936ull * 1536;
    const u64 e = 1280, f = 5120, m = 4;
    const u64 vision = 32 * (4 * e * (e + 1) + 5 * e + f * (2 * e + 1)) + (2 * 14 * 14 * 3 + 2) * e + (m * e + 1536) * (m * e + 1);
    EXPECT_EQ(unmapped(K::Qwen2VL, q2, DType::F32, 1), 4 * (1536 + vh + vision));
    EXPECT_EQ(unmapped(K::Qwen2VL, q2, DType::F32, 4), 4 * (1536 + 2 * (vh / 4) + vision));
    // A fractional ratio is cut.
    EXPECT_EQ(unmapped(K::Qwen2VL, patched(q2, {{"vision_config.mlp_ratio", 4.0007}}), DType::F32, 1) -
                  unmapped(K::Qwen2VL, q2, DType::F32, 1),
              4 * 32 * (5120 + 0) * 0 + 4 * 32 * (static_cast<u64>(1280 * 4.0007) - 5120) * (2 * e + 1));
    EXPECT_EQ(shape(K::Qwen2VL, q2).key_width, 1536u / 12);
    EXPECT_EQ(shape(K::Qwen2VL, q2).sliding_window, std::optional<std::size_t>(32768));
    EXPECT_EQ(shape(K::Qwen3VL, q3).key_width, 128u);
    EXPECT_EQ(shape(K::Qwen3_5, q35).sliding_window, std::nullopt);
    // Qwen3.5 with fi = 4: linear, linear, linear, full, ...
    const auto l = layers(K::Qwen3_5, patched(q35, {{"text_config.num_hidden_layers", 8}}), DType::F32, 1);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(l[i] == l[3], i % 4 == 3) << i;
    const auto all_full = layers(K::Qwen3_5, patched(q35, {{"text_config.num_hidden_layers", 3},
                                                           {"text_config.full_attention_interval", 1}}), DType::F32, 1);
    EXPECT_EQ(all_full, std::vector<std::size_t>(3, l[3]));
    // The DeepStack mergers of Qwen3-VL.
    const u64 ev = 1024, o = 2560, mm = 4 * ev;
    EXPECT_EQ(unmapped(K::Qwen3VL, q3, DType::F32, 1) -
                  unmapped(K::Qwen3VL, patched(q3, {{"vision_config.deepstack_visual_indexes", json::Value::array()}}), DType::F32, 1),
              4 * 3 * ((mm + o) * (mm + 1) + 2 * mm));
}

TEST(MultimodalEstimates, Mistral3ImageTokens) {
    const std::string cfg = patched(vm_file("mistral3/tests/mistral-small-3.1-24b-instruct.json"), {{"vision_config.patch_size", 16}});
    EXPECT_EQ(attention(K::Mistral3, cfg, mm_params(100, 1, 1, {1024, 1024})), 32u * (100 + 4160) * (100 + 4160));
    EXPECT_EQ(tower(K::Mistral3, cfg, mm_params(100, 2, 1, {1024, 1024})), 2u * 16 * 4160 * 4160);
    // (3080, 1540) scales by 2: 1540 x 770, 97 rows of 49 + 1.
    EXPECT_EQ(tower(K::Mistral3, cfg, mm_params(100, 1, 1, {3080, 1540})), 16u * (97 * 50) * (97 * 50));
    EXPECT_NE(error_text([&] { (void)tower(K::Mistral3, cfg, mm_params(100, 1, 1, {0, 10})); }).find("`max_image_shape`"),
              std::string::npos);
    EXPECT_EQ(shape(K::Mistral3, cfg).key_width, 128u);
    EXPECT_EQ(shape(K::Mistral3, patched(cfg, {{"text_config.head_dim", nullptr}})).key_width, 5120u / 32);
    const u64 h = 5120, ev = 1024;
    const u64 vh = 131072ull * 5120;
    EXPECT_EQ(unmapped(K::Mistral3, cfg, DType::F32, 1),
              4 * (h + ev + 2 * vh + ev * (24 * (3 * 4096 + 4 * ev + 2) + 3 * 16 * 16 * 16)));
}

TEST(MultimodalEstimates, SquareImageEncoders) {
    const std::string i2 = patched(vm_file("idefics2/tests/idefics2-8b.json"), {{"vision_config.image_size", 384}});
    const std::string i3 = patched(minimal("idefics3/tests/config_cases.json"), {{"vision_config.image_size", 384}});
    for (K k : {K::Idefics2, K::Idefics3}) {
        const std::string& c = k == K::Idefics2 ? i2 : i3;
        EXPECT_EQ(tower(k, c, mm_params(100, 2, 3)), 5u * 2 * 3 * 16 * 730 * 730);
        EXPECT_EQ(tower(k, c, mm_params(100, 2, 0)), 0u);
        EXPECT_EQ(attention(k, c, mm_params(5000, 1, 1)), 32u * (1024 + 730) * (1024 + 730));
    }
    // Idefics 2: the untied head unpacked, tied nothing; the embedding packed.
    const u64 vh = 32003ull * 4096;
    EXPECT_EQ(unmapped(K::Idefics2, i2, DType::F32, 4) - unmapped(K::Idefics2, patched(i2, {{"tie_word_embeddings", true}}), DType::F32, 4),
              4 * vh);
    // MiniCPM-o is Idefics 3 without the connector.
    const std::string mc = patched(vm_file("minicpmo/tests/minicpm-o-2_6.json"), {});
    const auto mr = json::read<vision_models::minicpmo::MiniCpmOConfig>(mc);
    Edits same{{"text_config.hidden_size", mr.text_config.hidden_size},
               {"text_config.vocab_size", mr.text_config.vocab_size},
               {"vision_config.image_size", mr.vision_config.image_size},
               {"vision_config.patch_size", mr.vision_config.patch_size},
               {"vision_config.hidden_size", mr.vision_config.hidden_size},
               {"vision_config.intermediate_size", mr.vision_config.intermediate_size},
               {"vision_config.num_hidden_layers", mr.vision_config.num_hidden_layers},
               {"vision_config.num_channels", mr.vision_config.num_channels}};
    const std::string i3same = patched(i3, same);
    EXPECT_EQ(unmapped(K::Idefics3, i3same, DType::BF16, 2) - unmapped(K::MiniCpmO, mc, DType::BF16, 2),
              2u * mr.vision_config.hidden_size * 2 * 2 * mr.text_config.hidden_size);
    EXPECT_EQ(est(K::MiniCpmO).unmapped_sub_models(), std::nullopt);
}

TEST(MultimodalEstimates, Voxtral) {
    const std::string cfg = vm_file("voxtral/tests/voxtral-mini-3b-params.json");
    EXPECT_EQ(attention(K::Voxtral, cfg, mm_params(100, 1, 1)), 32u * 475 * 475);
    EXPECT_EQ(attention(K::Voxtral, cfg, mm_params(5000, 1, 1)), 32u * 1399 * 1399);
    EXPECT_EQ(tower(K::Voxtral, cfg, mm_params(100, 1, 1)), 20u * 9000000);
    EXPECT_EQ(tower(K::Voxtral, cfg, mm_params(9000, 2, 7, {5, 5})), 2u * 20 * 9000000);
    EXPECT_EQ(unmapped(K::Voxtral, cfg, DType::BF16, 4), unmapped(K::Voxtral, cfg, DType::BF16, 1));
    const u64 d = 3072;
    const u64 attn = 2 * d * 128 * 40, ff = 3 * d * 8192;
    EXPECT_EQ(layers(K::Voxtral, cfg, DType::BF16, 4), std::vector<std::size_t>(30, 2 * (2 * d + attn / 4 + ff / 4)));
    const ModelShapeRecord s = shape(K::Voxtral, cfg);
    EXPECT_EQ(s.max_seq_len, 32768u);
    EXPECT_EQ(s.key_width, 128u);
    EXPECT_EQ(s.kv_head_count, 8u);
}


TEST(MultimodalEstimates, LlamaVisionQuantisationPatterns) {
    const std::string cfg = patched(vm_file("mllama/tests/llama-3.2-11b-vision-instruct.json"),
                                    {{"text_config.cross_attention_layers", json::Value::array({3, 8, 13, 18, 23, 28, 33, 38})}});
    install_multimodal_arch_loaders();
    const auto loader = multimodal_arch_loader(K::VLlama);
    const IsqPatterns p = loader->isq_layer_patterns(cfg);
    ASSERT_EQ(p.size(), 234u);
    EXPECT_EQ(p[0].source(), "language_model.model.layers\\.0\\.self_attn\\.q_proj\\.(weight|bias)$");
    EXPECT_EQ(p[7].source(), "language_model.model.layers\\.1\\.self_attn\\.q_proj\\.(weight|bias)$");
    EXPECT_EQ(p[21].source(), "language_model.model.layers\\.4\\.self_attn\\.q_proj\\.(weight|bias)$");  // 3 skipped
    EXPECT_EQ(p[224].source(), "vision_model.transformer.layers\\.(\\d+)\\.self_attn\\.q_proj\\.(weight|bias)$");
    EXPECT_EQ(p[233].source(), "layers\\.(\\d+)\\.mlp\\.fc2\\.(weight|bias)$");
    EXPECT_TRUE(p[0].search("language_model.model.layers.0.self_attn.q_proj.weight"));
    EXPECT_FALSE(p[0].search("language_model.model.layers.10.self_attn.q_proj.weight"));
    EXPECT_TRUE(p[233].search("vision_model.global_transformer.layers.2.mlp.fc2.bias"));
    for (const auto& other : {loader->immediate_isq_patterns(cfg), loader->immediate_isq_patterns_moqe(cfg),
                              loader->isq_layer_patterns_moqe(cfg)}) {
        ASSERT_EQ(other.size(), p.size());
        for (std::size_t i = 0; i < p.size(); ++i) EXPECT_EQ(other[i].source(), p[i].source());
    }
    EXPECT_THROW((void)loader->isq_layer_patterns("{"), base::Error);
    // The automatic loader forwards the lists.
    const IsqPatterns forwarded = multimodal_arch_loader(K::Auto)->isq_layer_patterns(cfg);
    ASSERT_EQ(forwarded.size(), p.size());
    EXPECT_EQ(forwarded.back().source(), p.back().source());
}

// A stand-in for the Gemma 3 lists, registered for the kind.
class Gemma3Lists final : public MultimodalArchEstimates {
public:
    IsqPatterns immediate_isq_patterns(std::string_view) const override { return list(); }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { return list(); }
    IsqPatterns isq_layer_patterns(std::string_view) const override { return list(); }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { return list(); }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override { return 1; }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override { return 2; }
    std::size_t unmapped_weight_bytes(std::string_view, DType, std::size_t, const std::optional<MatformerChoice>&) const override {
        return 3;
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        return {4};
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { return 5; }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override {
        return std::make_unique<ModelShape>(ModelShapeRecord{});
    }

private:
    static IsqPatterns list() {
        IsqPatterns p;
        p.emplace_back("language_model\\.a$");
        p.emplace_back("vision_tower\\.b$");
        return p;
    }
};

TEST(MultimodalEstimates, RegisteredAnswersReplaceTheBuiltInOnesAndForward) {
    install_multimodal_arch_loaders();
    const std::string gemma3 = vm_file("gemma3/tests/gemma-3-4b-it.json");
    register_multimodal_arch_estimates(K::Gemma3, std::make_shared<Gemma3Lists>());
    const auto direct = multimodal_arch_loader(K::Gemma3)->isq_layer_patterns(gemma3);
    const auto forwarded = multimodal_arch_loader(K::Auto)->isq_layer_patterns(gemma3);
    const std::size_t layers_registered = multimodal_arch_loader(K::Auto)->repeating_layer_count(gemma3);
    register_multimodal_arch_estimates(K::Gemma3, nullptr);
    ASSERT_EQ(direct.size(), 2u);
    ASSERT_EQ(forwarded.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(forwarded[i].source(), direct[i].source());
    EXPECT_EQ(layers_registered, 5u);
    EXPECT_EQ(multimodal_arch_loader(K::Auto)->repeating_layer_count(gemma3), 34u);  // the built-in row again
}


TEST(MultimodalEstimates, Llama4) {
    const std::string cfg = vm_file("llama4/tests/llama-4-scout-17b-16e-instruct.json");  // 48 layers, step 1
    const auto kinds = [&](const Edits& e) {
        const auto l = layers(K::Llama4, patched(cfg, e), DType::F32, 1);
        std::string out;
        const u64 dense =
            layers(K::Llama4, patched(cfg, {{"text_config.moe_layers", json::Value::array()}}), DType::F32, 1)[0];
        for (std::size_t i = 0; i < 6; ++i) out += l[i] == dense ? 'd' : 'x';
        return out;
    };
    EXPECT_EQ(kinds({}), "xxxxxx");
    EXPECT_EQ(kinds({{"text_config.interleave_moe_layer_step", 2}}), "dxdxdx");
    EXPECT_EQ(kinds({{"text_config.interleave_moe_layer_step", 0}, {"text_config.moe_layers", json::Value::array({0, 4})}}),
              "xdddxd");
    EXPECT_NE(error_text([&] { (void)layers(K::Llama4, patched(cfg, {{"text_config.interleave_moe_layer_step", 0}}), DType::F32, 1); })
                  .find("`interleave_moe_layer_step`"),
              std::string::npos);
    // Untied, p = 2: the head V x H unpacked, the embedding halved.
    const u64 vh = 202048ull * 5120;
    const std::string untied = patched(cfg, {{"text_config.tie_word_embeddings", false}});
    const std::string tied = patched(cfg, {{"text_config.tie_word_embeddings", true}});
    EXPECT_EQ(unmapped(K::Llama4, untied, DType::F32, 2) - unmapped(K::Llama4, tied, DType::F32, 2), 4 * vh);
    const ModelShapeRecord s = shape(K::Llama4, cfg);
    EXPECT_EQ(s.kv_head_count, 40u);
    EXPECT_EQ(s.key_width, 128u);
    EXPECT_EQ(error_text([&] { (void)attention(K::Llama4, cfg, mm_params(100, 1, 1)); }),
              "The Llama 4 image-token estimate is not available in this build.");
    EXPECT_EQ(error_text([&] { (void)attention(K::Llama4, cfg, text_params(100, 1)); }),
              "Expected multimodal AutoDeviceMapParams for this model!");
}

}  // namespace
}  // namespace velto_nimbrel_core
