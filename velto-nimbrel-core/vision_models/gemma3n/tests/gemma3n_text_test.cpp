#include "velto-nimbrel-core/vision_models/gemma3n/model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/multimodal_model.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/processor.hpp"
#include "velto-nimbrel-core/models/qwen2/tests/decoder_test_support.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_fixture.hpp"
#include "velto-nimbrel-core/vision_models/gemma3n/tests/gemma3n_text_fixture.hpp"

#include "velto-nimbrel-quant/immediate_isq.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/tensor/reduce.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <cmath>
#include <iostream>
#include <set>

namespace velto_nimbrel_core::vision_models::gemma3n {
namespace {

using namespace models::testing;
using namespace gemma3n::testing;


struct Case {
    Options options;
    DType dtype;
    float tolerance;  // relative to the largest reference logit
};

TEST(Gemma3nText, LogitsMatchTorchForEverySchedule) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const Case cases[] = {
        {{}, DType::F32, 2e-4f},
        {{.rope_factor = 8.0, .coef_clip = 10.0, .correct_scale = false}, DType::F32, 2e-4f},
        {{}, DType::F16, 3e-2f},
        {{}, DType::BF16, 1.5e-1f},
    };
    std::vector<std::unique_ptr<Checkpoint>> cks;
    std::vector<TorchJob> jobs;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        cks.push_back(std::make_unique<Checkpoint>(gemma3n_tensors(11 + n)));
        jobs.push_back(torch_job(*cks.back(), cases[n].options));
    }
    const auto refs = run_torch_jobs(jobs, kIds);
    ASSERT_TRUE(refs);
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(fmt::format("case {} dtype {}", n, tensor::dtype_name(c.dtype)));
        const Tensor& ref = (*refs)[n];
        const float scale = max_abs_diff(ref, tensor::zeros_like(ref));
        for (std::size_t k = 0; k < std::size(kSchedules); ++k) {
            // Half precision: one prompt step and token by token.
            if (c.dtype != DType::F32 && k % 3 != 0) continue;
            const auto& steps = kSchedules[k];
            auto m = build(config_json(c.options), cks[n]->weights(c.dtype));
            const Tensor got = run_steps(*m, kIds, steps);
            EXPECT_LE(max_abs_diff(got, ref), c.tolerance * scale) << "first step of " << steps.front();
            // Greedy choices agree at every position.
            const auto a = tensor::argmax(got, -1, false).to_dtype(DType::U32).to_vec<std::uint32_t>();
            const auto b = tensor::argmax(ref, -1, false).to_dtype(DType::U32).to_vec<std::uint32_t>();
            if (c.dtype == DType::F32) {
                EXPECT_EQ(a, b);
            }
        }
    }
}


// L layers in the presets' rhythm: four sliding, then one full.
Gemma3nTextConfig rhythm_config(std::size_t layers, std::size_t shared) {
    Gemma3nTextConfig c;
    c.num_hidden_layers = layers;
    c.num_kv_shared_layers = shared;
    c.num_attention_heads = 8;
    c.num_key_value_heads = 2;
    c.altup_num_inputs = 4;
    c.sliding_window = 512;
    c.max_position_embeddings = 32768;
    for (std::size_t l = 0; l < layers; ++l) c.layer_types.push_back(l % 5 == 4 ? "full_attention" : "sliding_attention");
    c.activation_sparsity_pattern.assign(layers, 0.0);
    c.intermediate_size.value = std::uint64_t{8192};
    return c;
}

TEST(Gemma3nText, KvSharingAndTheCachePlan) {
    using Tag = kv_cache::LayerCacheKind::Tag;
    struct Case {
        std::size_t layers, shared, position;
        std::optional<std::size_t> donor;
    };
    const Case cases[] = {
        {35, 15, 19, std::nullopt}, {35, 15, 20, 18}, {35, 15, 24, 19}, {35, 15, 34, 19}, {35, 15, 33, 18},
        {30, 10, 25, 18},           {30, 10, 29, 19}, {30, 0, 29, std::nullopt},       {30, 30, 29, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} layers, {} shared, position {}", c.layers, c.shared, c.position));
        const Gemma3nTextConfig cfg = rhythm_config(c.layers, c.shared);
        EXPECT_EQ(kv_shared_layer_index(cfg, c.position), c.donor);
        const auto kinds = cache_layer_kinds(cfg);
        ASSERT_EQ(kinds.size(), c.layers);
        const auto& k = kinds[c.position];
        if (c.donor) {
            EXPECT_EQ(k.tag, Tag::Shared);
            EXPECT_EQ(k.value, *c.donor);
        } else {
            EXPECT_NE(k.tag, Tag::Shared);
            EXPECT_EQ(k.value, k.tag == Tag::SlidingAttention ? 512u : 32768u);
        }
    }
    // Only the exact string makes a sliding layer.
    Gemma3nTextConfig cfg = rhythm_config(35, 15);
    const auto kinds = cache_layer_kinds(cfg);
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.tag == Tag::Shared; }), 15);
    for (const char* near : {"Sliding_attention", "sliding_attention ", "sliding"}) {
        cfg.layer_types[0] = near;
        EXPECT_EQ(cache_layer_kinds(cfg)[0].tag, Tag::FullAttention) << near;
        EXPECT_FALSE(is_sliding_layer(cfg, 0));
    }
}

TEST(Gemma3nText, NormalQuantile) {
    const std::pair<double, double> cases[] = {
        {0.95, 1.6448536269514722}, {0.5, 0.0}, {0.025, -1.959963984540054}, {1e-10, -6.361340902404056},
        {0.999, 3.090232306167813},
    };
    for (const auto& [p, z] : cases) EXPECT_NEAR(normal_quantile(p), z, 1e-12) << p;
    EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
}

MatformerChoice slice_choice(std::optional<std::vector<std::uint64_t>> skipped, std::size_t kept,
                             std::uint64_t width = 4096) {
    auto table = std::make_shared<matformer::MatformerSlicingTable>();
    matformer::MatformerSlice row;
    row.ffn_hidden_dims.assign(kept, width);
    row.layers_skipped = std::move(skipped);
    table->emplace("E-small", row);
    return {table, "E-small"};
}

TEST(Gemma3nText, MatformerSlicing) {
    Gemma3nTextConfig cfg = rhythm_config(35, 15);
    {
        const SlicedTextConfig s = apply_matformer_slice(cfg, std::nullopt, nullptr);
        EXPECT_EQ(s.checkpoint_layer_count, 35u);
        EXPECT_EQ(s.config.num_hidden_layers, 35u);
        EXPECT_FALSE(s.kept_layer_indices || s.layer_position || s.skipped_layers);
    }
    {
        const SlicedTextConfig s = apply_matformer_slice(cfg, slice_choice({{20, 21, 22, 23, 24}}, 30), nullptr);
        EXPECT_EQ(s.config.num_kv_shared_layers, 10u);
        EXPECT_EQ(s.config.num_hidden_layers, 30u);
        std::vector<std::uint32_t> kept(20);
        std::iota(kept.begin(), kept.end(), 0);
        for (std::uint32_t m = 25; m < 35; ++m) kept.push_back(m);
        EXPECT_EQ(s.kept_layer_indices->to_vec<std::uint32_t>(), kept);
        EXPECT_EQ(s.layer_position->at(25), 20u);
        EXPECT_EQ(s.config.layer_types.size(), 30u);
        const auto& mf = std::get<IntermediateSize::Matformer>(s.config.intermediate_size.value);
        EXPECT_EQ(mf.full, std::vector<std::uint64_t>(35, 8192));
        EXPECT_EQ(mf.sliced, std::vector<std::uint64_t>(30, 4096));
    }
    {
        const SlicedTextConfig s = apply_matformer_slice(cfg, slice_choice({{3, 7}}, 33), nullptr);
        std::vector<double> pattern(8, 0.95);
        pattern.resize(33, 0.0);
        EXPECT_EQ(s.config.activation_sparsity_pattern, pattern);
        EXPECT_EQ(s.config.num_kv_shared_layers, 15u);
    }
    {
        // No skipped layers: all stay, the first ten still become sparse.
        const SlicedTextConfig s = apply_matformer_slice(cfg, slice_choice(std::nullopt, 35), nullptr);
        EXPECT_EQ(s.kept_layer_indices->dim(0), 35u);
        EXPECT_EQ(std::count(s.config.activation_sparsity_pattern.begin(), s.config.activation_sparsity_pattern.end(), 0.95), 10);
    }
    struct Bad {
        MatformerChoice choice;
        std::string message;
    };
    MatformerChoice unknown = slice_choice(std::nullopt, 35);
    unknown.slice_name = "E-tiny";
    const Bad bad[] = {
        {unknown, "Matformer slice 'E-tiny' not found in config"},
        {slice_choice({{19}}, 34), "Layers 18 and 19 are reserved."},
        {slice_choice({{5, 18}}, 33), "Layers 18 and 19 are reserved."},
        {slice_choice({{3, 3}}, 33), "skips a layer twice"},
        {slice_choice({{40}}, 34), "skips layer 40 of 35"},
    };
    for (const Bad& b : bad) {
        try {
            apply_matformer_slice(cfg, b.choice, nullptr);
            ADD_FAILURE() << "sliced: " << b.message;
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(Gemma3nText, ConstructionReadsOnlyWhatItUses) {
    // A slice of twelve layers dropping 3 and 7; layers 8 and 9 feed the shared pair.
    const Dims d = twelve_layers();
    std::vector<std::string> read;
    LoadingMetadata ctx;
    ctx.matformer = slice_choice({{3, 7}}, 10, 16);
    auto m = build(config_json({.rope_factor = std::nullopt, .coef_clip = 0.05}, d), recorded(gemma3n_specs(d), &read), std::move(ctx));
    const Gemma3nTextDecoder& t = *m->text;
    ASSERT_EQ(t.layers.size(), 10u);
    for (const auto& n : read) {
        EXPECT_EQ(n.find("self_attn.v_norm"), std::string::npos) << n;
        EXPECT_EQ(n.find("layers.3."), std::string::npos) << n;
        EXPECT_EQ(n.find("layers.7."), std::string::npos) << n;
        EXPECT_EQ(n.find("lm_head"), std::string::npos) << n;
    }
    EXPECT_EQ(t.embed_tokens_per_layer.embeddings.shape(), (Shape{d.vocab_per_layer, 10 * d.per_layer}));
    EXPECT_EQ(t.per_layer_model_projection->dequantize_weight().shape(), (Shape{10 * d.per_layer, d.hidden}));
    // The slice's feed-forward width out of the checkpoint's wider weights.
    EXPECT_EQ(t.layers[0].mlp.gate_proj->dequantize_weight().shape(), (Shape{16, d.hidden}));
    EXPECT_EQ(t.layers[9].mlp.down_proj->dequantize_weight().shape(), (Shape{d.hidden, 16}));
    // Checkpoint layer 8 sits at position 6; the shared pair reads positions 6 and 7.
    EXPECT_EQ(t.layers[6].self_attn.layer_idx, 6u);
    EXPECT_EQ(t.layers[8].self_attn.kv_shared_layer_index, std::optional<std::size_t>(6));
    EXPECT_EQ(t.layers[9].self_attn.kv_shared_layer_index, std::optional<std::size_t>(7));
    // Eight sparse positions after dropping two of the first ten.
    EXPECT_NEAR(t.layers[7].mlp.std_multiplier, 1.6448536269514722, 1e-12);
    EXPECT_EQ(t.layers[8].mlp.activation_sparsity, 0.0);
    EXPECT_EQ(t.layers[8].mlp.std_multiplier, -std::numeric_limits<double>::infinity());
    // Values are normalised with a unit scale; the router scale is 1/H.
    EXPECT_EQ(t.layers[0].self_attn.v_norm.weight.to_vec<float>(), std::vector<float>(d.head_dim, 1.0f));
    EXPECT_DOUBLE_EQ(t.layers[0].altup.router_input_scale, 1.0 / d.hidden);
    EXPECT_EQ(t.layers[0].self_attn.attention_params.score_scale, 1.0f);
    EXPECT_EQ(t.layers[1].self_attn.attention_params.sliding_window, std::nullopt);
    EXPECT_EQ(t.layers[0].self_attn.attention_params.sliding_window, std::optional<std::size_t>(d.window));
    // The corrector's coefficients are clamped, the predictor's are not.
    const auto corr = t.layers[0].altup.correction_coefs.weight.to_vec<float>();
    EXPECT_LE(*std::max_element(corr.begin(), corr.end()), 0.05f);
    EXPECT_GE(*std::min_element(corr.begin(), corr.end()), -0.05f);
    const auto pred = t.layers[0].altup.prediction_coefs.weight.to_vec<float>();
    EXPECT_GT(*std::max_element(pred.begin(), pred.end()), 0.05f);
    EXPECT_EQ(t.per_layer_input_scale, std::bit_cast<double>(std::uint64_t{0x3FE6A09E667F3BCC}));
}

TEST(Gemma3nText, RefusesBrokenConfigurations) {
    struct Bad {
        std::string from, to, message;
    };
    const Bad cases[] = {
        {"\"num_key_value_heads\": 1", "\"num_key_value_heads\": 0", "num_key_value_heads"},
        {"\"num_attention_heads\": 2", "\"num_attention_heads\": 0", "num_attention_heads"},
        {"\"altup_active_idx\": 0", "\"altup_active_idx\": 4", "altup_active_idx"},
        {"\"layer_types\": [\"sliding_attention\", ", "\"layer_types\": [", "layer_types"},
        {"\"activation_sparsity_pattern\": [0.95", "\"activation_sparsity_pattern\": [1.5", "activation_sparsity_pattern"},
        {"\"intermediate_size\": [256, ", "\"intermediate_size\": [", "intermediate_size"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.message);
        std::string cfg = config_json();
        ASSERT_NE(cfg.find(b.from), std::string::npos);
        cfg.replace(cfg.find(b.from), b.from.size(), b.to);
        std::vector<std::string> read;
        try {
            build(cfg, recorded(gemma3n_specs(), &read));
            ADD_FAILURE() << "built";
        } catch (const base::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    std::vector<std::string> read;
    try {
        build(config_json(), recorded(gemma3n_specs(), &read), {}, AttentionImplementation::PagedAttention);
        ADD_FAILURE() << "built";
    } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "Expected eager attention implementation");
    }
    // The towers come first; the decoder refuses before reading anything.
    for (const auto& n : read) EXPECT_EQ(n.find("language_model"), std::string::npos) << n;
    EXPECT_FALSE(read.empty());
}

TEST(Gemma3nText, QuantisationListsFollowTheModel) {
    std::vector<std::string> read;
    auto m = build(config_json(), recorded(gemma3n_specs(), &read));
    const Gemma3nTextDecoder& t = *m->text;
    const auto q = m->quantizable_layers();
    const std::size_t blocks = audio_config().conf_num_hidden_layers;
    ASSERT_EQ(q.size(), 1 + 7 * kLayers + 2 * (kAltup - 1) + 1 + 11 * blocks + 3);
    EXPECT_EQ(q[0].slot, &t.lm_head);
    EXPECT_FALSE(q[0].layer);
    EXPECT_EQ(q[1].slot, &t.layers[0].self_attn.q_proj);
    EXPECT_EQ(q[7].slot, &t.layers[0].mlp.down_proj);
    EXPECT_EQ(q[7].layer, std::optional<std::size_t>(0));
    EXPECT_EQ(q[7 * kLayers].layer, std::optional<std::size_t>(kLayers - 1));
    const std::size_t a = 1 + 7 * kLayers;
    EXPECT_EQ(q[a].slot, &t.altup_projections[0]);
    EXPECT_EQ(q[a + kAltup - 1].slot, &t.altup_unembed_projections[0]);
    const std::size_t audio = a + 2 * (kAltup - 1) + 1;
    EXPECT_EQ(q[audio - 1].slot, &t.per_layer_model_projection);
    for (std::size_t i = a; i < audio; ++i) EXPECT_FALSE(q[i].layer);
    // Conformer blocks count from 0 again.
    EXPECT_EQ(q[audio].slot, &m->audio_tower.conformer[0].attn.q_proj);
    EXPECT_EQ(q[audio].layer, std::optional<std::size_t>(0));
    EXPECT_EQ(q[audio + 3].slot, &m->audio_tower.conformer[0].attn.relative_position_embedding.pos_proj);
    EXPECT_EQ(q[audio + 11].layer, std::optional<std::size_t>(1));
    EXPECT_EQ(q[q.size() - 3].slot, &m->audio_tower.subsample_conv_projection.input_proj_linear);
    EXPECT_EQ(q[q.size() - 2].slot, &m->embed_vision.embedding_projection);
    EXPECT_EQ(q[q.size() - 1].slot, &m->embed_audio.embedding_projection);
    for (std::size_t i = q.size() - 3; i < q.size(); ++i) EXPECT_FALSE(q[i].layer);
    std::set<std::string> names;
    for (const auto& [n, tensor] : m->residual_tensors()) names.insert(n);
    // Text, audio (two sub-sampling blocks, sixteen tensors per block), the
    // whole vision tower and four tensors per embedder.
    EXPECT_EQ(names.size(), 4 + 18 * kLayers + 4 + 16 * blocks + tower_specs(small_architecture(), true).size() + 8);
    for (const char* n : {"model.language_model.embed_tokens_per_layer.weight",
                          "model.audio_tower.subsample_conv_projection.conv_0.norm.weight",
                          "model.audio_tower.conformer.1.attention.attn.local_causal_valid_mask",
                          "model.vision_tower.timm_model.msfa.norm.weight",
                          "model.embed_audio.embedding_post_projection_norm.weight",
                          "model.language_model.layers.5.altup.correct_output_scale",
                          "model.language_model.layers.0.self_attn.v_norm.weight",
                          "model.language_model.layers.3.laurel.linear_right.weight"})
        EXPECT_TRUE(names.count(n)) << n;
    // Nothing the quantisable list holds.
    for (const auto& n : names)
        for (const char* q : {".q_proj.", ".k_proj.", ".v_proj.", ".o_proj.", "mlp.", "altup_projections", "altup_unembed",
                              "lm_head", "per_layer_model_projection", "pos_proj", "ffw_layer_1", "linear_start",
                              "input_proj_linear", "embedding_projection", "attention.post."})
            EXPECT_EQ(n.find(q), std::string::npos) << n;
}


// The prompt enhancer's E2B road: Q4K in-situ quantisation as the weights
// load. The reference runs on the weights the quantised layers hold.
TEST(Gemma3nText, ImmediateQ4KQuantisesExactlyTheListedLayers) {
    if (!velto_nimbrel_core::testing::have_torch()) GTEST_SKIP() << "python3-torch is not installed";
    const Checkpoint ck(gemma3n_tensors(11));
    std::vector<velto_nimbrel_quant::Pattern> patterns;
    for (const char* p : {R"(lm_head\.weight$)", R"(layers\.\d+\.self_attn\.(q|k|v|o)_proj\.weight$)",
                          R"(layers\.\d+\.mlp\.(gate|up|down)_proj\.weight$)", R"(altup_projections\.\d+\.weight$)",
                          R"(altup_unembed_projections\.\d+\.weight$)", R"(per_layer_model_projection\.weight$)",
                          R"(conformer\.\d+\.attention\.attn\.(q|k|v)_proj\.weight$)", R"(pos_proj\.weight$)",
                          R"(conformer\.\d+\.attention\.post\.weight$)", R"(ffw_layer_(1|2)\.weight$)",
                          R"(lconv1d\.linear_(start|end)\.weight$)", R"(input_proj_linear\.weight$)",
                          R"(embedding_projection\.weight$)"})
        patterns.emplace_back(p);
    velto_nimbrel_quant::install_isq_settings(velto_nimbrel_quant::IsqType::Q4K, patterns, {}, nullptr);
    std::unique_ptr<Gemma3nModel> m;
    try {
        m = build(config_json(), ck.weights(DType::F32));
        velto_nimbrel_quant::wait_for_pending_isq();
    } catch (...) {
        velto_nimbrel_quant::clear_isq_settings();
        throw;
    }
    velto_nimbrel_quant::clear_isq_settings();
    // The list's names in its order; every one quantised, nothing else read as a layer.
    const std::string g = "model.language_model.";
    std::vector<std::string> names{"lm_head.weight"};
    for (std::size_t l = 0; l < kLayers; ++l)
        for (const char* n : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                              "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
            names.push_back(fmt::format("{}layers.{}.{}.weight", g, l, n));
    for (const char* list : {"altup_projections", "altup_unembed_projections"})
        for (std::size_t j = 0; j + 1 < kAltup; ++j) names.push_back(fmt::format("{}{}.{}.weight", g, list, j));
    names.push_back(g + "per_layer_model_projection.weight");
    for (std::size_t j = 0; j < audio_config().conf_num_hidden_layers; ++j)
        for (const char* n : {"attention.attn.q_proj", "attention.attn.k_proj", "attention.attn.v_proj",
                              "attention.attn.relative_position_embedding.pos_proj", "attention.post",
                              "ffw_layer_start.ffw_layer_1", "ffw_layer_start.ffw_layer_2", "ffw_layer_end.ffw_layer_1",
                              "ffw_layer_end.ffw_layer_2", "lconv1d.linear_start", "lconv1d.linear_end"})
            names.push_back(fmt::format("model.audio_tower.conformer.{}.{}.weight", j, n));
    for (const char* n : {"model.audio_tower.subsample_conv_projection.input_proj_linear.weight",
                          "model.embed_vision.embedding_projection.weight", "model.embed_audio.embedding_projection.weight"})
        names.push_back(n);
    const auto q = m->quantizable_layers();
    ASSERT_EQ(q.size(), names.size());
    std::map<std::string, Tensor> dequantised = ck.tensors;
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ((*q[i].slot)->name(), "gguf") << names[i] << ": " << (*q[i].slot)->debug_string();
        dequantised[names[i]] = (*q[i].slot)->dequantize_weight().to_dtype(DType::F32);
    }
    const auto ref = run_torch_jobs({{dequantised, torch_job(ck, {}).body}, torch_job(ck, {})}, kIds);
    ASSERT_TRUE(ref);
    const Tensor got = run_steps(*m, kIds, with_decode(4, 16));
    const float scale = max_abs_diff((*ref)[0], tensor::zeros_like((*ref)[0]));
    // The quantised products round their activations to 8 bits.
    EXPECT_LE(max_abs_diff(got, (*ref)[0]), 0.15f * scale);
    // How far quantisation moves the logits from the full-precision ones.
    std::cout << "Q4K against F32 reference: " << max_abs_diff(got, (*ref)[1]) / scale << "\n";
}


// A BF16 checkpoint loaded in F32 keeps its lookup tables as stored and
// widens only the looked-up rows: the logits are those of the same values
// stored in F32. The token table stays wide while the tied head shares it
// unquantised, and goes narrow once the head is quantised from a copy.
TEST(Gemma3nText, StoredBf16TablesGiveTheLogitsOfTheirF32Values) {
    std::map<std::string, Tensor> narrow_tensors = gemma3n_tensors(11), wide_tensors;
    for (auto& [name, t] : narrow_tensors) {
        t = t.to_dtype(DType::BF16);
        wide_tensors[name] = t.to_dtype(DType::F32);
    }
    const Checkpoint narrow(narrow_tensors), wide(wide_tensors);
    for (const bool isq : {false, true}) {
        SCOPED_TRACE(isq ? "Q4K" : "unquantised");
        if (isq)
            velto_nimbrel_quant::install_isq_settings(velto_nimbrel_quant::IsqType::Q4K,
                                                      {velto_nimbrel_quant::Pattern(R"(lm_head\.weight$)")}, {}, nullptr);
        std::unique_ptr<Gemma3nModel> a, b;
        try {
            a = build(config_json(), narrow.weights(DType::F32));
            b = build(config_json(), wide.weights(DType::F32));
        } catch (...) {
            velto_nimbrel_quant::clear_isq_settings();
            throw;
        }
        velto_nimbrel_quant::clear_isq_settings();
        EXPECT_EQ(a->text->embed_tokens_per_layer.embeddings.dtype(), DType::BF16);
        EXPECT_EQ(a->text->embed_tokens.embeddings.dtype(), isq ? DType::BF16 : DType::F32);
        EXPECT_EQ(b->text->embed_tokens.embeddings.dtype(), DType::F32);
        EXPECT_EQ(a->text->lm_head->name(), b->text->lm_head->name());
        const auto steps = with_decode(4, 16);
        EXPECT_EQ(run_steps(*a, kIds, steps).to_vec<float>(), run_steps(*b, kIds, steps).to_vec<float>());
    }
}

// A narrow model whose vocabulary holds the real soft-token ids.
Dims media_dims() {
    Dims d;
    d.vocab = 262280;
    d.hidden = 32;
    d.head_dim = 16;
    d.per_layer = 4;
    d.inter = 32;
    d.vision_config = R"({"hidden_size": 32, "vocab_offset": 262144, "vocab_size": 8})";
    d.audio_config = kAudioConfig;
    d.audio_config.replace(d.audio_config.find("\"vocab_offset\": 56"), 18, "\"vocab_offset\": 262272");
    return d;
}

void reset_cache(Gemma3nModel& m) {
    auto guard = m.text->cache->normal();
    for (auto& c : guard->caches) c.reset();
}

TEST(Gemma3nModel, MediaFeaturesFillTheSoftTokensThroughTheEncoderCache) {
    const Dims d = media_dims();
    std::vector<std::string> read;
    auto m = build(config_json({}, d), recorded(gemma3n_specs(d), &read));
    tensor::Generator g(9);
    const Tensor pixels = tensor::randn(Shape{1, 3, 64, 64}, 0.0, 1.0, DType::F32, &g);
    // Two hard tokens of the vision range, four image soft tokens (a 2 x 2 grid).
    const std::vector<std::uint32_t> ids{2, 262144, kImageSoftToken, kImageSoftToken, kImageSoftToken, kImageSoftToken,
                                         262146, 5};
    const Tensor t = tensor::from_vector(ids, Shape{1, ids.size()});
    Gemma3nSpecificArgs args;
    args.image_hashes = {77};
    const Tensor first = m->forward_media(t, pixels, args, {0}, {{0, ids.size()}});
    EXPECT_EQ(m->encoder_cache->counters().misses->load(), 1u);
    reset_cache(*m);
    const Tensor again = m->forward_media(t, pixels, args, {0}, {{0, ids.size()}});
    EXPECT_EQ(m->encoder_cache->counters().hits->load(), 1u);
    EXPECT_EQ(max_abs_diff(first, again), 0.0f);
    // Without a key the batch runs uncached, to the same features.
    reset_cache(*m);
    const Tensor uncached = m->forward_media(t, pixels, {}, {0}, {{0, ids.size()}});
    EXPECT_LE(max_abs_diff(first, uncached), 1e-6f);
    // The image changes the logits at and after its tokens, not before.
    reset_cache(*m);
    const Tensor text_only = m->forward_media(t, std::nullopt, {}, {0}, {{0, ids.size()}});
    EXPECT_EQ(max_abs_diff(first.narrow(1, 0, 1), text_only.narrow(1, 0, 1)), 0.0f);
    EXPECT_GT(max_abs_diff(first.narrow(1, 2, 1), text_only.narrow(1, 2, 1)), 1e-3f);
    // Two soft tokens for four feature rows is refused.
    reset_cache(*m);
    const std::vector<std::uint32_t> short_ids{2, kImageSoftToken, kImageSoftToken, 5};
    EXPECT_THROW(m->forward_media(tensor::from_vector(short_ids, Shape{1, 4}), pixels, {}, {0}, {{0, 4}}), base::Error);

    // A short clip: two encodings padded to the four audio soft tokens.
    reset_cache(*m);
    Gemma3nSpecificArgs audio;
    audio.audio_mel = tensor::randn(Shape{1, 13, 16}, 0.0, 1.0, DType::F32, &g);
    audio.audio_mel_mask = tensor::zeros(Shape{1, 13});
    audio.audio_hashes = {5};
    EXPECT_EQ(m->audio_features(*audio.audio_mel, *audio.audio_mel_mask, DType::F32).shape(), (Shape{1, 4, d.hidden}));
    const std::vector<std::uint32_t> audio_ids{2, kAudioSoftToken, kAudioSoftToken, kAudioSoftToken, kAudioSoftToken, 9};
    const Tensor a = m->forward_media(tensor::from_vector(audio_ids, Shape{1, 6}), std::nullopt, audio, {0}, {{5, 1}});
    EXPECT_EQ(a.shape(), (Shape{1, 1, d.vocab}));
    EXPECT_EQ(m->encoder_cache->size(), 2u);
}


// The pipeline's model interface over the same model: text steps through
// the default arguments, the encoder cache across requests, the refusals.
TEST(Gemma3nModel, MultimodalInterface) {
    const Dims d = media_dims();
    std::vector<std::string> read;
    auto mm = std::make_unique<Gemma3nMultimodalModel>(build(config_json({}, d), recorded(gemma3n_specs(d), &read)));
    const auto stats = mm->encoder_cache_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->hits->load(), 0u);
    EXPECT_EQ(stats->misses->load(), 0u);
    EXPECT_FALSE(mm->amoe_supported());
    EXPECT_THROW(mm->amoe_gate_vars(), base::Error);
    EXPECT_THROW(mm->imatrix_layer_names(), base::Error);
    EXPECT_EQ(mm->quantizable_layers().layers.size(), mm->model().quantizable_layers().size());

    const std::vector<std::uint32_t> ids{2, 262144, kImageSoftToken, kImageSoftToken, kImageSoftToken, kImageSoftToken,
                                         262146, 5};
    const Tensor t = tensor::from_vector(ids, Shape{1, ids.size()});
    const Tensor text = mm->forward(t, std::nullopt, {0}, {{0, ids.size()}}, {}, mm->default_extra_inputs(t),
                                    std::nullopt, {});
    reset_cache(mm->model());
    const Tensor direct = mm->model().forward_media(t, std::nullopt, {}, {0}, {{0, ids.size()}});
    EXPECT_EQ(max_abs_diff(text, direct), 0.0f);

    // An image seen in one request is a cache hit in the next.
    tensor::Generator g(9);
    const Tensor pixels = tensor::randn(Shape{1, 3, 64, 64}, 0.0, 1.0, DType::F32, &g);
    Gemma3nSpecificArgs args;
    args.image_hashes = {77};
    for (int request = 0; request < 2; ++request) {
        reset_cache(mm->model());
        mm->forward(t, pixels, {0}, {{0, ids.size()}}, {}, ModelSpecificArgs::of(args), std::nullopt, {});
        mm->reset_extra_state();
    }
    EXPECT_EQ(stats->misses->load(), 1u);
    EXPECT_EQ(stats->hits->load(), 1u);
}

TEST(Gemma3nInputs, RefusedSteps) {
    std::vector<Sequence*> none;
    const Gemma3nImageProcessor p(4, 188);
    EXPECT_EQ(p.image_sequence_text,
              "\n\n<start_of_image><image_soft_token><image_soft_token><image_soft_token><image_soft_token>"
              "<end_of_image>\n\n");
    EXPECT_EQ(p.audio_soft_token_count, 188u);
    EXPECT_EQ(p.kind(), InputsProcessorKind::Vision);
    const struct {
        StepInputsRequest request;
        const char* message;
    } cases[] = {
        {{.sequences = none, .is_xlora = true, .no_kv_cache = true}, "Cannot make inputs for X-LoRA vision model."},
        {{.sequences = none, .no_kv_cache = true}, "Vision model must have kv cache."},
        {{.sequences = none}, "Gemma3nImageProcessor requires a specified tokenizer."},
    };
    for (const auto& c : cases) {
        try {
            p.build_step_inputs(c.request);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models::gemma3n
