// Built with the undefined-behaviour sanitizer (no recovery): every
// configuration value gives a figure or an error, never undefined arithmetic.

#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/estimate_fixtures.hpp"
#include "velto-nimbrel-core/pipeline/loaders/text_estimates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;
using tensor::DType;
using u64 = std::uint64_t;

std::string file(const std::string& relative) {
    return pv_testing::read_text(std::filesystem::path(PV_SOURCE_DIR) / "velto-nimbrel-core" / relative);
}
std::string minimal(const std::string& cases) {
    const json::Value v = json::parse(file(cases));
    return json::write(*v.find("records")->as_array()[0].find("minimal"));
}

struct Fixture {
    std::string name;
    const DeviceMappedModelLoader* estimates;
    std::string config;
    bool multimodal;
};

std::vector<Fixture> fixtures() {
    using N = NormalLoaderKind;
    using M = MultimodalLoaderKind;
    const std::vector<std::pair<N, std::string>> text = {
        {N::Mistral, "models/mistral/tests/config_cases.json"},
        {N::Gemma, "models/gemma/tests/gemma-2b.json"},
        {N::Mixtral, "models/mixtral/tests/mixtral-8x7b.json"},
        {N::Llama, "models/llama/tests/llama-3.2-1b-instruct.json"},
        {N::Phi2, "models/phi2/tests/phi-2.json"},
        {N::Phi3, "models/phi3/tests/phi-3.5-mini-instruct.json"},
        {N::Qwen2, "models/qwen2/tests/qwen2.5-1.5b-instruct.json"},
        {N::Gemma2, "models/gemma2/tests/gemma-2-2b-it.json"},
        {N::Starcoder2, "models/starcoder2/tests/starcoder2-3b.json"},
        {N::Phi3_5MoE, "models/phi3_5_moe/tests/phi-3.5-moe-instruct.json"},
        {N::DeepSeekV2, "models/deepseek2/tests/deepseek-v2-lite.json"},
        {N::DeepSeekV3, "models/deepseek3/tests/deepseek-v3.json"},
        {N::Qwen3, "models/qwen3/tests/qwen3-0.6b.json"},
        {N::GLM4, "models/glm4/tests/glm-4-9b-0414.json"},
        {N::GLM4MoeLite, "models/glm4_moe_lite/tests/glm-4.7-flash.json"},
        {N::GLM4Moe, "models/glm4_moe/tests/glm-4.5-air.json"},
        {N::Qwen3Moe, "models/qwen3_moe/tests/qwen3-30b-a3b.json"},
        {N::SmolLm3, "models/smollm3/tests/smollm3-3b.json"},
        {N::GptOss, "models/gpt_oss/tests/gpt-oss-20b.json"},
        {N::Qwen3Next, "models/qwen3_next/tests/qwen3-next-80b-a3b-instruct.json"},
    };
    const std::vector<std::pair<M, std::string>> mm = {
        {M::Llava, "vision_models/llava/tests/llava-v1.6-mistral-7b.json"},
        {M::Phi3V, "vision_models/phi3/tests/phi-3.5-vision-instruct.json"},
        {M::Phi4MM, "vision_models/phi4/tests/phi-4-multimodal-instruct.json"},
        {M::Gemma3, "vision_models/gemma3/tests/gemma-3-4b-it.json"},
        {M::Gemma3n, "vision_models/gemma3n/tests/gemma-3n-e2b-it.json"},
        {M::Gemma4, ""},
        {M::VLlama, "vision_models/mllama/tests/llama-3.2-11b-vision-instruct.json"},
        {M::Qwen2VL, "vision_models/qwen2vl/tests/qwen2-vl-2b-instruct.json"},
        {M::Qwen3VL, "vision_models/qwen3_vl/tests/qwen3-vl-4b-instruct.json"},
        {M::Qwen3_5, "vision_models/qwen3_5/tests/qwen3.5-4b.json"},
        {M::Mistral3, "vision_models/mistral3/tests/mistral-small-3.1-24b-instruct.json"},
        {M::Llama4, "vision_models/llama4/tests/llama-4-scout-17b-16e-instruct.json"},
        {M::Idefics2, "vision_models/idefics2/tests/idefics2-8b.json"},
        {M::Idefics3, ""},
        {M::MiniCpmO, "vision_models/minicpmo/tests/minicpm-o-2_6.json"},
        {M::Voxtral, "vision_models/voxtral/tests/voxtral-mini-3b-params.json"},
    };
    std::vector<Fixture> out;
    for (const auto& [kind, path] : text) {
        std::string config = path.find("config_cases") != std::string::npos ? minimal(path) : file(path);
        out.push_back({std::string(normal_loader_kind_name(kind)), builtin_text_estimates(kind), config, false});
    }
    for (const auto& [kind, path] : mm) {
        std::string config = kind == M::Gemma4     ? minimal("vision_models/gemma4/tests/config_cases.json")
                             : kind == M::Idefics3 ? minimal("vision_models/idefics3/tests/config_cases.json")
                                                   : file(path);
        out.push_back({std::string(multimodal_architecture_name(kind)), builtin_multimodal_estimates(kind), config, true});
    }
    return out;
}

// Every unsigned integer of the tree, by dotted path.
void integer_paths(const json::Value& v, const std::string& at, std::vector<std::string>& out) {
    if (v.is_object()) {
        for (const auto& [k, child] : v.as_object()) integer_paths(child, at.empty() ? k : at + "." + k, out);
    } else if (v.type() == json::Value::Type::Unsigned && !at.empty()) {
        out.push_back(at);
    }
}

// The seven questions; a base::Error is an answer, anything else fails.
void ask_all(const Fixture& f, const std::string& config, const device_map::AutoDeviceMapParams& params, std::size_t p) {
    const auto& e = *f.estimates;
    const auto answer = [](const std::function<void()>& op) {
        try {
            op();
        } catch (const base::Error&) {
        }
    };
    answer([&] { (void)e.unmapped_peak_activation_elems(config, params); });
    answer([&] { (void)e.mapped_peak_activation_elems(config, params); });
    answer([&] { (void)e.unmapped_weight_bytes(config, DType::BF16, p, std::nullopt); });
    answer([&] { (void)e.layer_weight_bytes(config, DType::F16, p, std::nullopt); });
    (void)e.unmapped_sub_models();
    answer([&] { (void)e.repeating_layer_count(config); });
    answer([&] {
        auto s = e.model_shape(config);
        (void)s->cache_elements_per_token();
    });
}

constexpr u64 kValues[] = {0, 1, u64{1} << 32, u64{1} << 63, std::numeric_limits<u64>::max()};

TEST(EstimatesDomain, EveryFieldAtTheEdgesOfItsRange) {
    std::mt19937_64 rng(20261217);
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        ASSERT_NE(f.estimates, nullptr);
        const auto params = [&](u64 v) {
            return f.multimodal ? mm_params(v, v, v, {v, v}) : text_params(v, v);
        };
        std::vector<std::string> paths;
        integer_paths(json::parse(f.config), "", paths);
        ASSERT_FALSE(paths.empty());
        for (const std::string& path : paths)
            for (const u64 v : kValues) ask_all(f, patched(f.config, {{path, json::Value(v)}}), params(2), 4);
        for (const u64 v : kValues) {
            ask_all(f, f.config, params(v), 1);
            ask_all(f, f.config, params(1), v);
        }
        // Several fields at once.
        for (int round = 0; round < 40; ++round) {
            std::vector<std::pair<std::string, json::Value>> edits;
            for (int n = 0; n < 4; ++n) edits.push_back({paths[rng() % paths.size()], json::Value(kValues[rng() % 5])});
            ask_all(f, patched(f.config, edits), params(kValues[rng() % 5]), static_cast<std::size_t>(kValues[rng() % 5]));
        }
    }
}

// The values outside the formulas' domain, each with an error naming its field.
TEST(EstimatesDomain, ZeroDivisorsShortListsNegativeWidthsAndOverflow) {
    const auto named = [](const std::string& message, const std::string& name) {
        return message.find("`" + name + "`") != std::string::npos;
    };
    std::vector<Fixture> all = fixtures();
    const auto get = [&](const std::string& name) -> const Fixture& {
        for (const auto& f : all)
            if (f.name == name) return f;
        throw std::runtime_error(name);
    };
    using Edits = std::vector<std::pair<std::string, json::Value>>;
    const auto pairs = [](std::initializer_list<std::pair<u64, u64>> ps) {
        json::Value a = json::Value::array();
        for (auto [x, y] : ps) a.push_back(json::Value::array({x, y}));
        return a;
    };
    enum class Op { Layers, Unmapped, Tower, Attention, Shape };
    struct Case {
        const char* loader;
        Edits edits;
        Op op;
        std::string field;
        std::size_t p = 1;
    };
    const Case cases[] = {
        {"llama", {{"num_attention_heads", 0}}, Op::Layers, "num_attention_heads"},
        {"llama", {{"num_attention_heads", 0}}, Op::Shape, "num_attention_heads"},
        {"llama", {}, Op::Layers, "pack_factor", 0},
        {"phi3", {}, Op::Unmapped, "pack_factor", 0},
        {"llama", {{"hidden_size", u64{1} << 40}}, Op::Layers, "hidden_size"},
        {"llama", {{"vocab_size", u64{1} << 63}}, Op::Unmapped, "vocab_size"},
        {"llama", {{"num_hidden_layers", u64{1} << 32}}, Op::Layers, "num_hidden_layers"},
        {"qwen3moe", {{"decoder_sparse_step", 0}, {"mlp_only_layers", json::Value::array()}}, Op::Layers, "decoder_sparse_step"},
        {"qwen3next", {{"full_attention_interval", 0}}, Op::Layers, "full_attention_interval"},
        {"deepseekv2", {{"moe_layer_freq", 0}, {"first_k_dense_replace", 0}}, Op::Layers, "moe_layer_freq"},
        {"glm4moelite", {{"moe_layer_freq", 0}}, Op::Layers, "moe_layer_freq"},
        {"llava", {{"vision_config.patch_size", 0}}, Op::Tower, "patch_size"},
        {"llava", {{"text_config.num_attention_heads", 0}}, Op::Layers, "num_attention_heads"},
        {"phi3v", {}, Op::Layers, "pack_factor", 0},
        {"gemma3", {{"vision_config.patch_size", 0}}, Op::Attention, "patch_size"},
        {"gemma3n", {{"audio_config.sscp_conv_stride_size", pairs({{2, 2}})}}, Op::Unmapped, "sscp_conv_stride_size"},
        {"gemma3n", {{"audio_config.sscp_conv_channel_size", json::Value::array({128})}}, Op::Unmapped,
         "sscp_conv_channel_size"},
        {"gemma3n",
         {{"audio_config.sscp_conv_kernel_size", json::Value::array({json::Value::array({3}), json::Value::array({3, 3})})}},
         Op::Unmapped, "sscp_conv_kernel_size"},
        {"gemma3n", {{"audio_config.sscp_conv_kernel_size", pairs({{3, 999}, {3, 3}})}}, Op::Unmapped, "sscp_conv_kernel_size"},
        {"gemma3n", {{"audio_config.sscp_conv_stride_size", pairs({{2, 0}, {2, 2}})}}, Op::Unmapped, "sscp_conv_stride_size"},
        {"gemma3n", {{"audio_config.sscp_conv_stride_size", pairs({{0, 2}, {2, 2}})}}, Op::Tower, "sscp_conv_stride_size"},
        {"gemma3n", {{"audio_config.sscp_conv_stride_size", json::Value::array({json::Value::array()})}}, Op::Tower,
         "sscp_conv_stride_size"},
        {"gemma3n", {{"audio_config.conf_attention_chunk_size", 0}}, Op::Tower, "conf_attention_chunk_size"},
        {"gemma3n", {{"audio_config.conf_num_attention_heads", 0}}, Op::Unmapped, "conf_num_attention_heads"},
        {"gemma3n", {{"text_config.altup_num_inputs", 0}}, Op::Unmapped, "altup_num_inputs"},
        {"gemma3n", {{"text_config.num_attention_heads", 0}}, Op::Shape, "num_attention_heads"},
        {"gemma3n", {{"text_config.intermediate_size", json::Value::array({8192})}}, Op::Layers, "intermediate_size"},
        {"gemma4", {{"text_config.sliding_window_pattern", 0}}, Op::Layers, "sliding_window_pattern"},
        {"vllama", {{"vision_config.patch_size", 0}}, Op::Tower, "patch_size"},
        {"vllama", {{"vision_config.num_attention_heads", 0}}, Op::Unmapped, "num_attention_heads"},
        {"qwen2vl", {{"vision_config.spatial_merge_size", 0}}, Op::Attention, "spatial_merge_size"},
        {"qwen3_5", {{"text_config.full_attention_interval", 0}}, Op::Layers, "full_attention_interval"},
        {"mistral3", {{"vision_config.patch_size", 0}}, Op::Tower, "patch_size"},
        {"idefics2", {{"vision_config.patch_size", 0}}, Op::Unmapped, "patch_size"},
        {"minicpmo", {{"num_attention_heads", 0}}, Op::Layers, "num_attention_heads"},
        {"voxtral", {}, Op::Layers, "pack_factor", 0},
    };
    for (const Case& c : cases) {
        const Fixture& f = get(c.loader);
        SCOPED_TRACE(std::string(c.loader) + " " + c.field);
        const std::string config = patched(f.config, c.edits);
        const auto params = f.multimodal ? mm_params(4096, 1, 1) : text_params(4096, 1);
        const std::string message = error_text([&] {
            switch (c.op) {
                case Op::Layers: (void)f.estimates->layer_weight_bytes(config, DType::BF16, c.p, std::nullopt); break;
                case Op::Unmapped: (void)f.estimates->unmapped_weight_bytes(config, DType::BF16, c.p, std::nullopt); break;
                case Op::Tower: (void)f.estimates->unmapped_peak_activation_elems(config, params); break;
                case Op::Attention: (void)f.estimates->mapped_peak_activation_elems(config, params); break;
                case Op::Shape: (void)f.estimates->model_shape(config); break;
            }
        });
        EXPECT_TRUE(named(message, c.field)) << message;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core
