#include "velto-nimbrel-core/pipeline/loaders/text_estimates.hpp"

#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/estimate_fixtures.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;
using K = NormalLoaderKind;
using tensor::DType;
using u64 = std::uint64_t;
using Edits = std::vector<std::pair<std::string, json::Value>>;

const DeviceMappedModelLoader& est(K kind) {
    const DeviceMappedModelLoader* e = builtin_text_estimates(kind);
    if (!e) throw std::runtime_error("no built-in estimates");
    return *e;
}

std::vector<std::size_t> layers(K kind, const std::string& config, DType dtype, std::size_t p) {
    return est(kind).layer_weight_bytes(config, dtype, p, std::nullopt);
}
std::size_t unmapped(K kind, const std::string& config, DType dtype, std::size_t p) {
    return est(kind).unmapped_weight_bytes(config, dtype, p, std::nullopt);
}
ModelShapeRecord shape(K kind, const std::string& config) {
    auto s = est(kind).model_shape(config);
    return dynamic_cast<const ModelShape&>(*s).record();
}

// The worked examples, on the real configuration files of each kind.
TEST(TextEstimates, WorkedExamples) {
    struct Case {
        const char* name;
        K kind;
        Edits edits;
        DType dtype;
        std::size_t p;
        std::size_t layer_count;
        u64 layer;
        u64 unmapped;
    };
    const Case cases[] = {
        // Llama 3.2 1B untied: 2 x (2H + 2q + 2kv + 3mlp) and the norm, embedding and head.
        {"llama", K::Llama, {{"tie_word_embeddings", false}}, DType::F16, 1, 16, 121643008, 1050677248},
        // Phi-3.5-mini as the prompt enhancer loads it.
        {"phi3 p=1", K::Phi3, {}, DType::BF16, 1, 32, 226510848, 394008576},
        {"phi3 p=4", K::Phi3, {}, DType::BF16, 4, 32, 56641536, 98506752},
        {"mixtral", K::Mixtral, {}, DType::BF16, 1, 32, 2902540288, 2 * (4096 + 2 * (32000ull * 4096))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = patched(text_config(c.kind), c.edits);
        EXPECT_EQ(layers(c.kind, config, c.dtype, c.p), std::vector<std::size_t>(c.layer_count, c.layer));
        EXPECT_EQ(unmapped(c.kind, config, c.dtype, c.p), c.unmapped);
        EXPECT_EQ(est(c.kind).repeating_layer_count(config), c.layer_count);
    }
}

TEST(TextEstimates, Phi3ShapeSizesThePagedCacheByItsProduct) {
    const std::string config = text_config(K::Phi3);
    const ModelShapeRecord s = shape(K::Phi3, config);
    EXPECT_EQ(s.sliding_window, std::optional<std::size_t>(262144));
    EXPECT_EQ(s.max_seq_len, 131072u);
    EXPECT_EQ(s.num_layers, 32u);
    EXPECT_EQ(s.hidden_size, 3072u);
    EXPECT_EQ(s.kv_head_count, 32u);
    EXPECT_EQ(s.attn_head_count, 32u);
    EXPECT_EQ(s.key_width, 96u);
    EXPECT_EQ(s.value_width, 96u);
    EXPECT_FALSE(s.latent_kv_dims);
    const auto summary = est(K::Phi3).model_shape(config);
    EXPECT_EQ(summary->cache_elements_per_token(), 2u * 32 * 96);
    // The whole context: 131072 tokens x 32 layers x 6144 elements x 2 bytes, in blocks of 32.
    const auto cfg = paged_attention::calculate_paged_cache_config(
        paged_attention::KvMemoryBudget::context(131072), 32, DType::BF16, paged_attention::PagedCacheType::Auto,
        *summary, tensor::Device::cpu(), {std::nullopt}, true, std::nullopt, std::nullopt);
    EXPECT_EQ(cfg.num_gpu_blocks * cfg.block_size, 131072u);
}

TEST(TextEstimates, SharedRules) {
    const std::string llama = patched(text_config(K::Llama), {{"tie_word_embeddings", false}});
    const auto& e = est(K::Llama);
    EXPECT_EQ(e.mapped_peak_activation_elems(llama, text_params(4096, 2)), 32u * 2 * 1024 * 1024);
    EXPECT_EQ(e.mapped_peak_activation_elems(llama, text_params(100, 2)), 32u * 2 * 100 * 100);
    EXPECT_EQ(error_text([&] { (void)e.mapped_peak_activation_elems(llama, mm_params(100, 1, 1)); }),
              "Expected text AutoDeviceMapParams for this model!");
    EXPECT_EQ(e.unmapped_peak_activation_elems(llama, mm_params(100, 1, 1)), 0u);
    EXPECT_EQ(e.unmapped_sub_models(), std::nullopt);

    // A tied head counts once unpacked, twice packed.
    const std::string tied = text_config(K::Llama);
    const u64 vh = 128256ull * 2048;
    EXPECT_EQ(unmapped(K::Llama, tied, DType::F16, 1), 2 * (2048 + vh));
    EXPECT_EQ(unmapped(K::Llama, tied, DType::F16, 4), 2 * (2048 + 2 * (vh / 4)));
    // Sub-byte types count nothing.
    for (DType d : {DType::F4, DType::F6E2M3, DType::F6E3M2}) {
        EXPECT_EQ(unmapped(K::Llama, llama, d, 1), 0u);
        EXPECT_EQ(layers(K::Llama, llama, d, 1), std::vector<std::size_t>(16, 0));
    }
    const std::string none = patched(llama, {{"num_hidden_layers", 0}});
    EXPECT_TRUE(layers(K::Llama, none, DType::F16, 1).empty());
    EXPECT_EQ(e.repeating_layer_count(none), 0u);
    // Malformed text: the reader's error, every time.
    EXPECT_THROW((void)e.repeating_layer_count("{"), base::Error);
    EXPECT_THROW((void)e.repeating_layer_count(llama + " x"), base::Error);
}

// What each dense architecture adds or changes, as the difference the rule makes.
TEST(TextEstimates, DenseArchitectureTerms) {
    // mistral: the weights use H / nH = 160, the shape head_dim 128.
    const std::string mistral = patched(text_config(K::Mistral), {{"hidden_size", 5120},
                                                                    {"num_attention_heads", 32},
                                                                    {"num_key_value_heads", 8},
                                                                    {"intermediate_size", 100},
                                                                    {"head_dim", 128}});
    const u64 mq = 32ull * 5120 * 160, mkv = 8ull * 5120 * 160, mm = 100ull * 5120;
    EXPECT_EQ(layers(K::Mistral, mistral, DType::F32, 1)[0], 4 * (2 * 5120 + 2 * mq + 2 * mkv + 3 * mm));
    EXPECT_EQ(shape(K::Mistral, mistral).key_width, 128u);
    EXPECT_EQ(shape(K::Mistral, patched(mistral, {{"head_dim", nullptr}})).key_width, 160u);

    // gemma: attention_bias adds nH hd + H + 2 nKV hd; the shape uses head_dim, no window.
    const std::string gemma = text_config(K::Gemma);  // gemma-2b: H 2048, 8 heads, 1 KV head, head_dim 256
    const u64 off = layers(K::Gemma, patched(gemma, {{"attention_bias", false}}), DType::F32, 1)[0];
    const u64 on = layers(K::Gemma, patched(gemma, {{"attention_bias", true}}), DType::F32, 1)[0];
    EXPECT_EQ(on - off, 4 * (8u * 256 + 2048 + 2u * 1 * 256));
    EXPECT_EQ(shape(K::Gemma, gemma).key_width, 256u);
    EXPECT_EQ(shape(K::Gemma, gemma).sliding_window, std::nullopt);
    // gemma2: head_dim in the weights, H / nH and no window in the shape.
    const std::string gemma2 = patched(text_config(K::Gemma2), {{"head_dim", 100}});
    const ModelShapeRecord g2 = shape(K::Gemma2, gemma2);
    EXPECT_EQ(g2.key_width, 2304u / 8);
    EXPECT_EQ(g2.sliding_window, std::nullopt);

    // phi2 without num_key_value_heads: nH KV heads in weights and shape.
    const std::string phi2 = patched(text_config(K::Phi2), {{"num_key_value_heads", nullptr}, {"qk_layernorm", false}});
    const u64 h = 2560, nh = 32, hd = 80, in = 10240;
    const u64 q = nh * h * hd;
    EXPECT_EQ(layers(K::Phi2, phi2, DType::F32, 1)[0],
              4 * (3 * h + 2 * q + 2 * q + 2 * in * h + nh * hd + 2 * nh * hd));
    EXPECT_EQ(shape(K::Phi2, phi2).kv_head_count, 32u);
    EXPECT_EQ(layers(K::Phi2, patched(phi2, {{"qk_layernorm", true}}), DType::F32, 1)[0] -
                  layers(K::Phi2, phi2, DType::F32, 1)[0],
              4 * 2 * hd);

    // phi3: the fused gate-and-up matrix is divided once.
    const std::string phi3 = patched(text_config(K::Phi3), {{"intermediate_size", 8191}, {"hidden_size", 3071},
                                                              {"num_attention_heads", 37}});
    {
        const u64 H = 3071, NH = 37, HD = 3071 / 37, I = 8191, KV = 32;
        const u64 want = 3 * H + ((NH + 2 * KV) * H * HD) / 3 + (NH * H * HD) / 3 + (2 * I * H) / 3 + (I * H) / 3;
        EXPECT_NE((2 * I * H) / 3, 2 * ((I * H) / 3));
        EXPECT_EQ(layers(K::Phi3, phi3, DType::F32, 3)[0], 4 * want);
    }

    // qwen3: head_dim absent means H / nH everywhere.
    const std::string qwen3 = text_config(K::Qwen3);  // 0.6B: H 1024, 16 heads, 8 KV, head_dim 128, I 3072
    const auto qwen3_layer = [](u64 H, u64 NH, u64 KV, u64 HD, u64 I) {
        return 2 * H + 2 * NH * H * HD + 2 * KV * H * HD + 3 * I * H + 2 * HD + NH * HD + 2 * KV * HD;
    };
    EXPECT_EQ(layers(K::Qwen3, qwen3, DType::F32, 1)[0], 4 * qwen3_layer(1024, 16, 8, 128, 3072));
    EXPECT_EQ(layers(K::Qwen3, patched(qwen3, {{"head_dim", nullptr}}), DType::F32, 1)[0],
              4 * qwen3_layer(1024, 16, 8, 64, 3072));
    EXPECT_EQ(shape(K::Qwen3, qwen3).key_width, 64u);

    // starcoder2: use_bias adds the biases, 2H and I once per layer; two more H kept unmapped.
    const std::string sc = text_config(K::Starcoder2);  // 3B: H 3072, 24 heads, 2 KV, I 12288
    const u64 sc_off = layers(K::Starcoder2, patched(sc, {{"use_bias", false}}), DType::F32, 1)[0];
    const u64 sc_on = layers(K::Starcoder2, patched(sc, {{"use_bias", true}}), DType::F32, 1)[0];
    EXPECT_EQ(sc_on - sc_off, 4 * (24u * 128 + 2u * 2 * 128 + 2 * 3072 + 12288));
    EXPECT_EQ(unmapped(K::Starcoder2, patched(sc, {{"tie_word_embeddings", false}}), DType::F32, 1),
              4 * (2 * 3072 + 2 * (49152ull * 3072)));
}

TEST(TextEstimates, ExpertLayers) {
    // qwen3moe: the order of the tests decides the layer kinds.
    const std::string qm = patched(text_config(K::Qwen3Moe), {{"num_hidden_layers", 4}, {"mlp_only_layers", json::Value::array()}});
    const auto kinds = [&](const Edits& e) {
        const auto l = layers(K::Qwen3Moe, patched(qm, e), DType::F32, 1);
        std::vector<bool> expert;
        const u64 smallest = *std::min_element(l.begin(), l.end());
        for (auto b : l) expert.push_back(b != smallest);
        return expert;
    };
    EXPECT_EQ(kinds({{"decoder_sparse_step", 2}}), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(kinds({{"decoder_sparse_step", 1}, {"mlp_only_layers", json::Value::array({0})}}),
              (std::vector<bool>{false, true, true, true}));
    // No experts: every layer dense, the zero step never read.
    EXPECT_EQ(kinds({{"decoder_sparse_step", 0}, {"num_experts", 0}}), (std::vector<bool>{false, false, false, false}));
    // Tied: V x H unpacked once, then the packed head.
    const u64 vh = 151936ull * 2048;
    EXPECT_EQ(unmapped(K::Qwen3Moe, patched(qm, {{"tie_word_embeddings", true}}), DType::F32, 1), 4 * (vh + 2048));
    EXPECT_EQ(unmapped(K::Qwen3Moe, patched(qm, {{"tie_word_embeddings", true}}), DType::F32, 4),
              4 * (vh + 2048 + vh / 4));

    // glm4moe: layer 0 dense; n_shared_experts 2 still one shared expert.
    const std::string gm = patched(text_config(K::GLM4Moe), {{"num_hidden_layers", 2}, {"first_k_dense_replace", 1}});
    const auto g1 = layers(K::GLM4Moe, patched(gm, {{"n_shared_experts", 1}}), DType::F32, 1);
    const auto g2 = layers(K::GLM4Moe, patched(gm, {{"n_shared_experts", 2}}), DType::F32, 1);
    const auto g0 = layers(K::GLM4Moe, patched(gm, {{"n_shared_experts", 0}}), DType::F32, 1);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(g1[0], g0[0]);
    EXPECT_EQ(g1[1] - g0[1], 4 * 3 * (1408ull * 4096));

    // qwen3next: layers 3 and 7 are full attention; every layer has its experts.
    const std::string qn = patched(text_config(K::Qwen3Next), {{"num_hidden_layers", 8}, {"full_attention_interval", 4}});
    const auto qnl = layers(K::Qwen3Next, qn, DType::F32, 1);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(qnl[i] == qnl[3], i % 4 == 3) << i;

    // gpt_oss: the pack factor leaves the expert blocks alone; the dtype scales them.
    const std::string go = text_config(K::GptOss);
    const u64 a1 = layers(K::GptOss, go, DType::F32, 1)[0], a2 = layers(K::GptOss, go, DType::F32, 2)[0];
    const u64 h = 2880, nh = 64, nkv = 8, hd = 64;
    EXPECT_EQ(a1 - a2, 4 * (2 * (nh * h * hd - nh * h * hd / 2) + 2 * (nkv * h * hd - nkv * h * hd / 2)));
    EXPECT_EQ(layers(K::GptOss, go, DType::BF16, 1)[0] * 2, a1);
}

TEST(TextEstimates, LatentAttentionLayers) {
    const std::string ds = patched(text_config(K::DeepSeekV2), {{"num_hidden_layers", 4}});
    const auto kinds = [](K kind, const std::string& config) {
        const auto l = layers(kind, config, DType::F32, 1);
        std::vector<bool> expert;
        const u64 smallest = *std::min_element(l.begin(), l.end());
        for (auto b : l) expert.push_back(b != smallest);
        return expert;
    };
    // No routed experts: all dense, a zero frequency never read.
    EXPECT_EQ(kinds(K::DeepSeekV2, patched(ds, {{"n_routed_experts", nullptr}, {"moe_layer_freq", 0}})),
              (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(kinds(K::DeepSeekV2, patched(ds, {{"first_k_dense_replace", 1}, {"moe_layer_freq", 1}})),
              (std::vector<bool>{false, true, true, true}));
    const std::string ds3 = patched(text_config(K::DeepSeekV3), {{"num_hidden_layers", 4}});
    EXPECT_EQ(kinds(K::DeepSeekV3, patched(ds3, {{"first_k_dense_replace", 0}, {"moe_layer_freq", 2}})),
              (std::vector<bool>{true, false, true, false}));
    // Without q_lora_rank the query term nH (d_n + d_r) H is not packed.
    const std::string noq = patched(ds, {{"q_lora_rank", nullptr}, {"n_routed_experts", nullptr}});
    const auto l1 = layers(K::DeepSeekV2, noq, DType::F32, 1), l2 = layers(K::DeepSeekV2, noq, DType::F32, 2);
    const u64 h = 2048, nh = 16, rkv = 512, dn = 128, dr = 64, dv = 128, in = 10944;
    const u64 packed = (rkv + dr) * h + nh * rkv * (dn + dv) + nh * h * dv + 3 * (in * h);
    EXPECT_EQ(l1[0] - l2[0], 4 * (packed - (packed / 2)));
    EXPECT_EQ(l1[0], 4 * (packed + nh * (dn + dr) * h + rkv + 2 * h));
    const ModelShapeRecord s = shape(K::DeepSeekV2, ds);
    EXPECT_EQ(s.kv_head_count, nh);
    EXPECT_EQ(s.key_width, dn + dr);
    EXPECT_EQ(s.value_width, dv);
    // glm4moelite: no shared expert but the router bias still counts.
    const std::string gl = patched(text_config(K::GLM4MoeLite), {{"num_hidden_layers", 2}, {"first_k_dense_replace", 1}});
    const auto shared = layers(K::GLM4MoeLite, gl, DType::F32, 1);
    const auto unshared = layers(K::GLM4MoeLite, patched(gl, {{"n_shared_experts", 0}}), DType::F32, 1);
    EXPECT_EQ(shared[0], unshared[0]);
    EXPECT_EQ(shared[1] - unshared[1], 4 * 3 * ((1536ull * 2048)));
}

// The automatic loader forwards to the kind its configuration names.
TEST(TextEstimates, AutomaticLoaderForwards) {
    const auto autol = normal_arch_loader(std::nullopt);
    const std::string llama = text_config(K::Llama);
    EXPECT_EQ(autol->layer_weight_bytes(llama, DType::F16, 2, std::nullopt), layers(K::Llama, llama, DType::F16, 2));
    EXPECT_EQ(autol->unmapped_weight_bytes(llama, DType::F16, 2, std::nullopt), unmapped(K::Llama, llama, DType::F16, 2));
    EXPECT_EQ(autol->mapped_peak_activation_elems(llama, text_params(10, 1)),
              est(K::Llama).mapped_peak_activation_elems(llama, text_params(10, 1)));
    EXPECT_EQ(autol->repeating_layer_count(llama), 16u);
    EXPECT_EQ(autol->model_shape(llama)->cache_elements_per_token(), 2u * 8 * 64);

    const std::string two = patched(llama, {{"architectures", json::Value::array({"LlamaForCausalLM", "X"})}});
    EXPECT_EQ(error_text([&] { (void)autol->repeating_layer_count(two); }),
              "Expected to have one name for `architectures` config field.");
    EXPECT_EQ(autol->unmapped_peak_activation_elems(two, text_params(10, 1)), 0u);
    EXPECT_EQ(autol->unmapped_sub_models(), std::nullopt);
    const std::string mm = patched(llama, {{"architectures", json::Value::array({"Gemma3ForConditionalGeneration"})}});
    const std::string unsupported = error_text([&] { (void)autol->repeating_layer_count(mm); });
    EXPECT_NE(unsupported.find("Gemma3ForConditionalGeneration"), std::string::npos) << unsupported;
    EXPECT_EQ(error_text([&] { (void)autol->model_shape(mm); }), unsupported);
    EXPECT_EQ(error_text([&] { (void)autol->layer_weight_bytes(mm, DType::F16, 1, std::nullopt); }), unsupported);
}


TEST(ModelShapes, CacheElementsPerToken) {
    ModelShapeRecord r{.sliding_window = std::nullopt, .latent_kv_dims = std::nullopt, .max_seq_len = 100,
                       .num_layers = 3, .hidden_size = 64, .kv_head_count = 8, .attn_head_count = 8,
                       .key_width = 128, .value_width = 64};
    EXPECT_EQ(ModelShape(r).cache_elements_per_token(), 2048u);
    ModelShapeRecord latent = r;
    latent.latent_kv_dims = std::pair<std::size_t, std::size_t>{512, 64};
    EXPECT_EQ(ModelShape(latent).cache_elements_per_token(), 576u);
    EXPECT_EQ(ModelShape(r).kv_head_count(7), 8u);
    EXPECT_TRUE(ModelShape(r).layer_owns_kv_cache(7));

    // Lists shorter than the layers: the uniform fields and an own cache stand in.
    const LayerwiseModelShape lw(r, {.kv_head_count = {2}, .key_width = {16, 32}, .value_width = {},
                                     .owns_kv_cache = {true, false}});
    EXPECT_EQ(lw.kv_head_count(0), 2u);
    EXPECT_EQ(lw.kv_head_count(1), 8u);
    EXPECT_EQ(lw.key_head_dim(1), 32u);
    EXPECT_EQ(lw.key_head_dim(2), 128u);
    EXPECT_EQ(lw.value_head_dim(0), 64u);
    EXPECT_FALSE(lw.layer_owns_kv_cache(1));
    EXPECT_TRUE(lw.layer_owns_kv_cache(2));
    EXPECT_EQ(lw.cache_elements_per_token(), ((16 + 64) * 2 + (32 + 64) * 8 + (128 + 64) * 8) / 3u);
    ModelShapeRecord empty = r;
    empty.num_layers = 0;
    EXPECT_EQ(LayerwiseModelShape(empty, {}).cache_elements_per_token(), 0u);
}

}  // namespace
}  // namespace velto_nimbrel_core
