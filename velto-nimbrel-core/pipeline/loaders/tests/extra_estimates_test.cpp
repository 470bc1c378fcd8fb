// The size estimates against figures worked by hand for tiny configurations.

#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/extra_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/model_shape.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace velto_nimbrel_core {
namespace {

using device_map::AutoDeviceMapParams;
using tensor::DType;
using K = MultimodalLoaderKind;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// `text` with each "@NAME@" replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) {
        const std::string key = "@" + k + "@";
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), v);
    }
    return text;
}

AutoDeviceMapParams text_params(std::uint64_t seq, std::uint64_t batch) { return {AutoDeviceMapParams::Text{seq, batch}}; }
AutoDeviceMapParams mm_params(std::uint64_t seq, std::uint64_t batch, std::uint64_t images,
                              std::pair<std::uint64_t, std::uint64_t> shape) {
    return {AutoDeviceMapParams::Multimodal{seq, batch, images, shape}};
}

const ModelShapeRecord& record_of(const std::unique_ptr<paged_attention::ShapeSummary>& s) {
    return dynamic_cast<const ModelShape&>(*s).record();
}

constexpr std::string_view kText = "Expected text AutoDeviceMapParams for this model!";
constexpr std::string_view kMultimodal = "Expected multimodal AutoDeviceMapParams for this model!";

// ---- Granite MoE hybrid and the embedding models

std::string granite(const std::map<std::string, std::string>& v = {}) {
    std::map<std::string, std::string> d{{"KV", R"("num_key_value_heads": 1,)"}, {"SHARED", R"("shared_intermediate_size": 4,)"},
                                         {"TIE", "true"}, {"NH", "2"}};
    for (const auto& [k, x] : v) d[k] = x;
    return fill(R"({"architectures": ["GraniteMoeHybridForCausalLM"], "hidden_size": 8, "intermediate_size": 6, @SHARED@
        "vocab_size": 11, "num_hidden_layers": 3, "num_attention_heads": @NH@, @KV@ "rms_norm_eps": 1e-5,
        "max_position_embeddings": 64, "tie_word_embeddings": @TIE@})", d);
}

TEST(ExtraEstimates, GraniteMoeHybrid) {
    const auto e = normal_arch_loader(NormalLoaderKind::GraniteMoeHybrid);
    const std::string c = granite();
    // Tied head left out at pack factor 1 only: 8 + 88 (+ 29 + 29 at factor 3; + 88 untied).
    EXPECT_EQ(e->unmapped_weight_bytes(c, DType::F32, 1, std::nullopt), (8u + 88) * 4);
    EXPECT_EQ(e->unmapped_weight_bytes(c, DType::F32, 3, std::nullopt), (8u + 29 + 29) * 4);
    EXPECT_EQ(e->unmapped_weight_bytes(granite({{"TIE", "false"}}), DType::F32, 1, std::nullopt), (8u + 88 + 88) * 4);
    // 2 (64 + 8 + 32) + 64 + 32 per layer; factor 3: 2 (21 + 8 + 10) + 21 + 10.
    EXPECT_EQ(e->layer_weight_bytes(c, DType::BF16, 1, std::nullopt), std::vector<std::size_t>(3, 304 * 2));
    EXPECT_EQ(e->layer_weight_bytes(c, DType::F32, 3, std::nullopt), std::vector<std::size_t>(3, 109 * 4));
    // No KV heads given: NH; no shared size: the intermediate size.
    EXPECT_EQ(e->layer_weight_bytes(granite({{"KV", ""}}), DType::F32, 1, std::nullopt)[0], 368u * 4);
    EXPECT_EQ(e->layer_weight_bytes(granite({{"SHARED", ""}}), DType::F32, 1, std::nullopt)[0], 352u * 4);
    EXPECT_EQ(e->mapped_peak_activation_elems(c, text_params(4096, 2)), 2u * 2 * 1024 * 1024);
    EXPECT_EQ(e->mapped_peak_activation_elems(c, text_params(512, 2)), 2u * 2 * 512 * 512);
    EXPECT_EQ(e->unmapped_peak_activation_elems("not json", text_params(512, 2)), 0u);
    EXPECT_EQ(e->repeating_layer_count(c), 3u);
    const auto s = e->model_shape(c);
    EXPECT_EQ(record_of(s).max_seq_len, 64u);
    EXPECT_EQ(record_of(s).kv_head_count, 1u);
    EXPECT_EQ(record_of(s).key_width, 4u);
    EXPECT_FALSE(record_of(s).sliding_window);
    // The form is refused before the text is read; zero divisors name their field.
    EXPECT_EQ(error_of([&] { (void)e->mapped_peak_activation_elems("not json", mm_params(1, 1, 1, {1, 1})); }), kText);
    EXPECT_NE(error_of([&] { (void)e->layer_weight_bytes(granite({{"NH", "0"}}), DType::F32, 1, std::nullopt); })
                  .find("`num_attention_heads`"),
              std::string::npos);
    EXPECT_NE(error_of([&] { (void)e->layer_weight_bytes(c, DType::F32, 0, std::nullopt); }).find("pack factor"),
              std::string::npos);
}

std::string embedding_gemma(bool bias) {
    return fill(R"({"architectures": ["Gemma3TextModel"], "hidden_size": 8, "intermediate_size": 5, "num_hidden_layers": 2,
        "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 6, "vocab_size": 10, "sliding_window": 16,
        "use_bidirectional_attention": true, "max_position_embeddings": 64, "attention_bias": @B@})",
                {{"B", bias ? "true" : "false"}});
}

std::string qwen3_embedding(const std::string& head_dim) {
    return R"({"architectures": ["Qwen3ForCausalLM"], "vocab_size": 10, "hidden_size": 8, "intermediate_size": 5,
        "num_hidden_layers": 2, "num_attention_heads": 2, "num_key_value_heads": 1, "hidden_act": "silu",
        "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "rope_theta": 10000, "max_window_layers": 2,
        "use_sliding_window": false, "sliding_window": 16, "tie_word_embeddings": true)" +
           head_dim + "}";
}

TEST(ExtraEstimates, EmbeddingModels) {
    install_embedding_arch_loaders();
    const auto& gemma = embedding_arch_loader(EmbeddingLoaderKind::EmbeddingGemma);
    // head_dim 6 in the layers: 2·96 + 2·48 + 3·40 + 16, plus 32 of biases.
    EXPECT_EQ(gemma.layer_weight_bytes(embedding_gemma(false), DType::F32, 1, std::nullopt),
              std::vector<std::size_t>(2, 424 * 4));
    EXPECT_EQ(gemma.layer_weight_bytes(embedding_gemma(true), DType::F32, 1, std::nullopt)[1], 456u * 4);
    EXPECT_EQ(gemma.unmapped_weight_bytes(embedding_gemma(false), DType::F32, 1, std::nullopt), (8u + 80) * 4);
    EXPECT_EQ(record_of(gemma.model_shape(embedding_gemma(false))).key_width, 4u);  // H / NH, not head_dim
    EXPECT_EQ(gemma.mapped_peak_activation_elems(embedding_gemma(false), text_params(100, 3)), 2u * 3 * 100 * 100);

    const auto& qwen = embedding_arch_loader(EmbeddingLoaderKind::Qwen3Embedding);
    EXPECT_EQ(qwen.layer_weight_bytes(qwen3_embedding(""), DType::F32, 1, std::nullopt)[0], 352u * 4);
    EXPECT_EQ(qwen.layer_weight_bytes(qwen3_embedding(R"(, "head_dim": 6)"), DType::F32, 1, std::nullopt)[0], 460u * 4);
    EXPECT_EQ(record_of(qwen.model_shape(qwen3_embedding(R"(, "head_dim": 6)"))).key_width, 4u);
    EXPECT_EQ(record_of(qwen.model_shape(qwen3_embedding(""))).sliding_window, std::optional<std::size_t>(16));
    EXPECT_EQ(qwen.unmapped_weight_bytes(qwen3_embedding(""), DType::F32, 1, std::nullopt), (8u + 80) * 4);
    EXPECT_EQ(qwen.unmapped_weight_bytes(qwen3_embedding(""), DType::F32, 3, std::nullopt), (8u + 26 + 26) * 4);
    EXPECT_EQ(error_of([&] { (void)qwen.mapped_peak_activation_elems("", mm_params(1, 1, 1, {1, 1})); }), kText);

    // The automatic loader answers two operations without choosing, forwards the rest.
    const AutoEmbeddingLoader automatic;
    EXPECT_EQ(automatic.unmapped_peak_activation_elems("not json", text_params(1, 1)), 0u);
    EXPECT_FALSE(automatic.unmapped_sub_models());
    EXPECT_EQ(automatic.layer_weight_bytes(qwen3_embedding(""), DType::F32, 1, std::nullopt)[0], 352u * 4);
    EXPECT_EQ(automatic.layer_weight_bytes(embedding_gemma(false), DType::F32, 1, std::nullopt)[0], 424u * 4);
    EXPECT_NE(error_of([&] { (void)automatic.repeating_layer_count("not json"); }), "(no error)");
}

// ---- Multimodal

std::string llava_next(const std::string& pinpoints = R"("image_grid_pinpoints": [[8, 8], [8, 16]],)") {
    return R"({"architectures": ["LlavaNextForConditionalGeneration"], )" + pinpoints +
           R"( "projector_hidden_act": "gelu", "vision_feature_layer": -2, "vision_feature_select_strategy": "default",
        "text_config": {"max_position_embeddings": 64, "model_type": "mistral", "rms_norm_eps": 1e-5, "hidden_size": 8,
            "intermediate_size": 6, "num_attention_heads": 2, "num_hidden_layers": 2, "num_key_value_heads": 1,
            "vocab_size": 10, "tie_word_embeddings": true},
        "vision_config": {"hidden_size": 4, "image_size": 8, "intermediate_size": 3, "num_attention_heads": 2,
            "num_hidden_layers": 1, "patch_size": 4}})";
}

TEST(ExtraEstimates, LlavaNext) {
    install_multimodal_arch_loaders();
    const auto e = multimodal_arch_loader(K::LlavaNext);
    const std::string c = llava_next();
    const auto cfg = json::read<vision_models::llava::Config>(c);
    EXPECT_EQ(llava_next_feature_count(cfg, 8, 16), 16u);  // pinpoint (8, 16), grid 2 x 4: 4 + 4 · 3
    EXPECT_EQ(llava_next_feature_count(cfg, 16, 4), 4u);   // tie on kept pixels: less waste, (8, 8); rows cut to 0
    const auto p = mm_params(2048, 1, 2, {8, 16});
    EXPECT_EQ(e->unmapped_peak_activation_elems(c, p), 16u * 16 * 1 * 2 * 2);
    EXPECT_EQ(e->mapped_peak_activation_elems(c, p), 2u * (1024 + 32) * (1024 + 32));  // image tokens uncapped
    // 2 (80 + 8) + 8 · 14 + 4 + 4 · (4 + 48 + 4) + (64 + 24 + 28 + 3) + 1; the tied head still counted.
    EXPECT_EQ(e->unmapped_weight_bytes(c, DType::F32, 1, std::nullopt), 636u * 4);
    EXPECT_EQ(e->layer_weight_bytes(c, DType::F32, 1, std::nullopt), std::vector<std::size_t>(2, 352 * 4));
    EXPECT_EQ(e->repeating_layer_count(c), 2u);
    EXPECT_EQ(e->unmapped_sub_models(), (std::optional<std::vector<SubModelKind>>{{SubModelKind::Vision}}));
    EXPECT_EQ(error_of([&] { (void)e->unmapped_peak_activation_elems("nope", text_params(1, 1)); }), kMultimodal);
    EXPECT_EQ(error_of([&] { (void)e->mapped_peak_activation_elems("nope", text_params(1, 1)); }), kMultimodal);
    EXPECT_NE(error_of([&] { (void)e->mapped_peak_activation_elems(llava_next(""), p); }).find("image_grid_pinpoints"),
              std::string::npos);
}

std::string qwen2_5_vl(const std::map<std::string, std::string>& v = {}) {
    std::map<std::string, std::string> d{{"T", "2"}, {"NH", "2"}};
    for (const auto& [k, x] : v) d[k] = x;
    return fill(R"({"architectures": ["Qwen2_5_VLForConditionalGeneration"], "vocab_size": 10, "hidden_size": 8,
        "intermediate_size": 6, "num_hidden_layers": 2, "num_attention_heads": @NH@, "num_key_value_heads": 1,
        "hidden_act": "silu", "max_position_embeddings": 64, "rms_norm_eps": 1e-6, "tie_word_embeddings": true,
        "rope_theta": 10000, "use_sliding_window": false, "sliding_window": 32,
        "vision_config": {"depth": 1, "hidden_act": "silu", "hidden_size": 4, "intermediate_size": 3, "num_heads": 2,
            "in_chans": 3, "out_hidden_size": 8, "patch_size": 2, "spatial_merge_size": 2, "window_size": 8,
            "fullatt_block_indexes": [0], "tokens_per_second": 2, "temporal_patch_size": @T@},
        "rope_scaling": {"type": "mrope", "mrope_section": [1, 1, 0]}, "image_token_id": 5, "video_token_id": 6})", d);
}

TEST(ExtraEstimates, Qwen2_5Vl) {
    install_multimodal_arch_loaders();
    const auto e = multimodal_arch_loader(K::Qwen2_5VL);
    const std::string c = qwen2_5_vl();
    // G = (2 / 2) · (4 / 2) · (6 / 2) = 6.
    EXPECT_EQ(e->unmapped_peak_activation_elems(c, mm_params(100, 1, 2, {4, 6})), 2u * 1 * 6 * 6 * 2);
    EXPECT_EQ(e->mapped_peak_activation_elems(c, mm_params(100, 1, 2, {4, 6})), 2u * (100 + 12) * (100 + 12));
    // Fewer images than the temporal patch: no image tokens.
    EXPECT_EQ(e->unmapped_peak_activation_elems(c, mm_params(100, 1, 1, {4, 6})), 0u);
    EXPECT_EQ(e->mapped_peak_activation_elems(c, mm_params(100, 1, 1, {4, 6})), 2u * 100 * 100);
    // 8 + 80 + 0 (tied) + 20 · 17 + 4 · 26 + 127.
    EXPECT_EQ(e->unmapped_weight_bytes(c, DType::BF16, 1, std::nullopt), 659u * 2);
    EXPECT_EQ(e->layer_weight_bytes(c, DType::F32, 1, std::nullopt), std::vector<std::size_t>(2, 368 * 4));
    EXPECT_EQ(record_of(e->model_shape(c)).sliding_window, std::optional<std::size_t>(32));
    EXPECT_EQ(record_of(e->model_shape(c)).key_width, 4u);
    EXPECT_NE(error_of([&] {
                  (void)e->unmapped_peak_activation_elems(qwen2_5_vl({{"T", "0"}}), mm_params(100, 1, 2, {4, 6}));
              }).find("`temporal_patch_size`"),
              std::string::npos);
    // The automatic loader forwards (and answers no sub-models without choosing).
    const auto automatic = multimodal_arch_loader(K::Auto);
    EXPECT_EQ(automatic->layer_weight_bytes(c, DType::F32, 1, std::nullopt), e->layer_weight_bytes(c, DType::F32, 1, std::nullopt));
    EXPECT_EQ(automatic->mapped_peak_activation_elems(c, mm_params(100, 1, 2, {4, 6})), 2u * (100 + 12) * (100 + 12));
    EXPECT_FALSE(automatic->unmapped_sub_models());
    EXPECT_NE(error_of([&] { (void)e->layer_weight_bytes(qwen2_5_vl({{"NH", "0"}}), DType::F32, 1, std::nullopt); })
                  .find("`num_attention_heads`"),
              std::string::npos);
}

constexpr std::string_view kQwen3Vision = R"("vision_config": {"depth": 1, "hidden_size": 4, "out_hidden_size": 8,
    "intermediate_size": 3, "num_heads": 2, "in_chans": 3, "patch_size": 2, "spatial_merge_size": @M@,
    "temporal_patch_size": 2, "num_position_embeddings": 5, "deepstack_visual_indexes": [0]})";

std::string qwen3_vl_moe(const std::map<std::string, std::string>& v = {}) {
    std::map<std::string, std::string> d{{"E", "3"}, {"ONLY", "[]"}, {"STEP", "2"}, {"M", "2"}};
    for (const auto& [k, x] : v) d[k] = x;
    return fill(R"({"architectures": ["Qwen3VLMoeForConditionalGeneration"], "image_token_id": 1, "video_token_id": 2,
        "vision_start_token_id": 3, "vision_end_token_id": 4, "tie_word_embeddings": false,
        "text_config": {"head_dim": 3, "vocab_size": 10, "hidden_size": 8, "intermediate_size": 6, "num_hidden_layers": 4,
            "num_attention_heads": 2, "num_key_value_heads": 1, "hidden_act": "silu", "max_position_embeddings": 64,
            "rms_norm_eps": 1e-6, "rope_theta": 10000, "rope_scaling": {"mrope_interleaved": true, "mrope_section": [1, 1, 0],
            "rope_type": "default"}, "moe_intermediate_size": 2, "num_experts": @E@, "num_experts_per_tok": 1,
            "mlp_only_layers": @ONLY@, "decoder_sparse_step": @STEP@},
        )" + std::string(kQwen3Vision) + "}",
                d);
}

std::string qwen3_5_moe(const std::map<std::string, std::string>& v = {}) {
    std::map<std::string, std::string> d{{"FULL", "2"}, {"M", "2"}};
    for (const auto& [k, x] : v) d[k] = x;
    return fill(R"({"architectures": ["Qwen3_5MoeForConditionalGeneration"], "image_token_id": 1, "video_token_id": 2,
        "vision_start_token_id": 3, "vision_end_token_id": 4, "tie_word_embeddings": true,
        "text_config": {"head_dim": 3, "vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 4,
            "num_attention_heads": 2, "num_key_value_heads": 1, "hidden_act": "silu", "max_position_embeddings": 64,
            "rms_norm_eps": 1e-6, "rope_parameters": {"rope_theta": 10000, "mrope_section": [1, 1, 0],
            "partial_rotary_factor": 0.25, "rope_type": "default"}, "moe_intermediate_size": 2,
            "shared_expert_intermediate_size": 4, "num_experts": 3, "num_experts_per_tok": 1,
            "full_attention_interval": @FULL@, "linear_conv_kernel_dim": 4, "linear_key_head_dim": 2,
            "linear_value_head_dim": 3, "linear_num_key_heads": 1, "linear_num_value_heads": 2,
            "tie_word_embeddings": false},
        )" + std::string(kQwen3Vision) + "}",
                d);
}

TEST(ExtraEstimates, Qwen3VlMoeAndQwen3_5Moe) {
    install_multimodal_arch_loaders();
    const auto vl = multimodal_arch_loader(K::Qwen3VLMoE);
    const auto q35 = multimodal_arch_loader(K::Qwen3_5MoE);
    const auto p = mm_params(100, 1, 2, {8, 4});
    for (const auto& [e, c] : {std::pair{vl, qwen3_vl_moe()}, std::pair{q35, qwen3_5_moe()}}) {
        // 8 · 4 / 2² = 8 patches; merged 2 · 1.
        EXPECT_EQ(e->unmapped_peak_activation_elems(c, p), 1u * 2 * 2 * 8 * 8);
        EXPECT_EQ(e->mapped_peak_activation_elems(c, p), 1u * 2 * (100 + 4) * (100 + 4));
        EXPECT_EQ(e->repeating_layer_count(c), 4u);
        EXPECT_EQ(record_of(e->model_shape(c)).key_width, 3u);
        EXPECT_EQ(error_of([&] { (void)e->mapped_peak_activation_elems("nope", text_params(1, 1)); }), kMultimodal);
    }
    // Head counted (untied) for Qwen3-VL-MoE, left out (top-level tie) for Qwen3.5-MoE:
    // 8 + 80 + head + 4 + 408 + (408 + 32) + 4 · 31 + 127.
    EXPECT_EQ(vl->unmapped_weight_bytes(qwen3_vl_moe(), DType::F32, 1, std::nullopt), 1271u * 4);
    EXPECT_EQ(q35->unmapped_weight_bytes(qwen3_5_moe(), DType::F32, 1, std::nullopt), 1191u * 4);

    // Qwen3-VL-MoE layers: attention 166, dense MLP 144, experts 3 · (48 + 8).
    struct VlCase {
        std::map<std::string, std::string> fields;
        std::vector<std::size_t> elems;
    };
    for (const VlCase& c : std::vector<VlCase>{
             {{}, {310, 334, 310, 334}},
             {{{"E", "0"}}, {310, 310, 310, 310}},
             {{{"ONLY", "[1]"}}, {310, 310, 310, 334}},
             {{{"STEP", "1"}}, {334, 334, 334, 334}},
         }) {
        auto bytes = vl->layer_weight_bytes(qwen3_vl_moe(c.fields), DType::F32, 1, std::nullopt);
        for (auto& b : bytes) b /= 4;
        EXPECT_EQ(bytes, c.elems);
    }
    EXPECT_FALSE(record_of(vl->model_shape(qwen3_vl_moe())).sliding_window);
    EXPECT_NE(error_of([&] { (void)vl->layer_weight_bytes(qwen3_vl_moe({{"STEP", "0"}}), DType::F32, 1, std::nullopt); })
                  .find("`decoder_sparse_step`"),
              std::string::npos);
    EXPECT_EQ(vl->layer_weight_bytes(qwen3_vl_moe({{"STEP", "0"}, {"E", "0"}}), DType::F32, 1, std::nullopt).size(), 4u);
    EXPECT_NE(error_of([&] { (void)vl->mapped_peak_activation_elems(qwen3_vl_moe({{"M", "0"}}), p); })
                  .find("`spatial_merge_size`"),
              std::string::npos);

    // Qwen3.5-MoE layers: linear 255 / full 198, shared 120 and experts 168 on every layer.
    auto bytes = q35->layer_weight_bytes(qwen3_5_moe(), DType::F32, 1, std::nullopt);
    EXPECT_EQ(bytes, (std::vector<std::size_t>{543 * 4, 486 * 4, 543 * 4, 486 * 4}));
    // Factor 2: only the linear layers' output projection is packed.
    bytes = q35->layer_weight_bytes(qwen3_5_moe(), DType::F32, 2, std::nullopt);
    EXPECT_EQ(bytes, (std::vector<std::size_t>{399 * 4, 270 * 4, 399 * 4, 270 * 4}));
    EXPECT_NE(error_of([&] { (void)q35->layer_weight_bytes(qwen3_5_moe({{"FULL", "0"}}), DType::F32, 1, std::nullopt); })
                  .find("`full_attention_interval`"),
              std::string::npos);
}

}  // namespace
}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core {
namespace {

// A stand-in tiler: one 336 x 336 tile per image plus one overview tile per request.
tensor::Tensor stub_tiles(const std::vector<DynamicImage>& images) {
    if (images.empty()) return tensor::zeros({0, 3, 336, 336}, tensor::DType::F32);
    EXPECT_EQ(images[0].color, ColorType::Rgb8);
    EXPECT_EQ(images[0].data.size(), std::size_t{images[0].width} * images[0].height * 3);
    return tensor::zeros({images.size() + 1, 3, 336, 336}, tensor::DType::F32);
}

TEST(ExtraEstimates, Llama4ImageTokens) {
    struct Case {
        std::size_t patch;
        float ratio;
        std::size_t images, batch;
        std::pair<std::size_t, std::size_t> want;
    };
    for (const Case& c : std::vector<Case>{
             {14, 0.5f, 2, 1, {3, 3 * 144}},        // 24 · 24 patches / 4
             {14, 0.5f, 2, 3, {9, 9 * 144}},        // the batch multiplies both
             {14, 1.0f, 1, 1, {2, 2 * 576}},        // one token per patch
             {14, 0.5f, 0, 2, {0, 0}},
         }) {
        EXPECT_EQ(llama4_image_token_estimate(c.patch, c.ratio, 336, 672, c.images, c.batch, stub_tiles), c.want);
    }
    std::string err;
    try {
        (void)llama4_image_token_estimate(0, 0.5f, 336, 336, 1, 1, stub_tiles);
    } catch (const base::Error& e) {
        err = e.what();
    }
    EXPECT_NE(err.find("patch_size"), std::string::npos) << err;
    err.clear();
    try {
        (void)llama4_image_token_estimate(14, 1.5f, 336, 336, 1, 1, stub_tiles);
    } catch (const base::Error& e) {
        err = e.what();
    }
    EXPECT_NE(err.find("pixel_shuffle_ratio"), std::string::npos) << err;
}

}  // namespace
}  // namespace velto_nimbrel_core
