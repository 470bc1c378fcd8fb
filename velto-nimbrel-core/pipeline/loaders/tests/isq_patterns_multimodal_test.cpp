#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/isq_patterns_test.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;
using K = MultimodalLoaderKind;

const std::map<std::string_view, std::size_t> kCounts = {
    {"dense", 8},       {"llava", 8},        {"phi_vision", 5}, {"A", 8},           {"B", 8},
    {"C", 8},           {"D", 12},           {"E", 8},          {"F", 12},          {"G", 7},
    {"qwen3vl", 8},     {"qwen3_5", 9},      {"llama4_ck", 13}, {"llama4", 13},     {"voxtral_ck", 8},
    {"voxtral", 8},     {"gemma4_ck", 15},   {"gemma4", 15},    {"gemma3n_ck", 25}, {"gemma3n", 22},
};

struct Shape {
    K kind;
    std::string_view architecture;  // for the automatic loader
    std::array<std::string_view, 4> lists;
};

class MultimodalIsqLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_multimodal_arch_loaders();
        install_embedding_arch_loaders();
    }
};

TEST_F(MultimodalIsqLists, EachLoaderAnswersItsFixedLists) {
    const std::vector<Shape> shapes = {
        {K::Phi3V, "Phi3VForCausalLM", {"phi_vision", "phi_vision", "phi_vision", "phi_vision"}},
        {K::Phi4MM, "Phi4MMForCausalLM", {"phi_vision", "phi_vision", "phi_vision", "phi_vision"}},
        {K::Llava, "LlavaForConditionalGeneration", {"llava", "dense", "dense", "dense"}},
        {K::LlavaNext, "LlavaNextForConditionalGeneration", {"llava", "dense", "dense", "dense"}},
        {K::Gemma3, "Gemma3ForConditionalGeneration", {"llava", "dense", "dense", "dense"}},
        {K::Mistral3, "Mistral3ForConditionalGeneration", {"llava", "dense", "dense", "dense"}},
        {K::Idefics2, "Idefics2ForConditionalGeneration", {"A", "dense", "dense", "dense"}},
        // (Idefics 3's detection line belongs to another test.)
        {K::Idefics3, "", {"A", "B", "B", "B"}},
        {K::Qwen2VL, "Qwen2VLForConditionalGeneration", {"dense", "dense", "dense", "dense"}},
        {K::Qwen2_5VL, "Qwen2_5_VLForConditionalGeneration", {"dense", "dense", "dense", "dense"}},
        {K::MiniCpmO, "MiniCPMO", {"C", "C", "C", "C"}},
        {K::Qwen3VLMoE, "Qwen3VLMoeForConditionalGeneration", {"D", "E", "D", "E"}},
        {K::Qwen3_5MoE, "", {"F", "G", "F", "G"}},
        {K::Qwen3VL, "Qwen3VLForConditionalGeneration", {"qwen3vl", "qwen3vl", "qwen3vl", "qwen3vl"}},
        {K::Qwen3_5, "Qwen3_5ForConditionalGeneration", {"qwen3_5", "qwen3_5", "qwen3_5", "qwen3_5"}},
        {K::Llama4, "Llama4ForConditionalGeneration", {"llama4_ck", "llama4", "llama4", "llama4"}},
        {K::Voxtral, "", {"voxtral_ck", "voxtral", "voxtral", "voxtral"}},
        {K::Gemma4, "", {"gemma4_ck", "gemma4", "gemma4", "gemma4"}},
        {K::Gemma3n, "Gemma3nForConditionalGeneration", {"gemma3n_ck", "gemma3n", "gemma3n", "gemma3n"}},
    };
    std::map<std::string_view, std::vector<std::string>> seen;
    seen["dense"] = sources(normal_arch_loader(NormalLoaderKind::Llama)->isq_layer_patterns(""));
    seen["phi_vision"] = sources(normal_arch_loader(NormalLoaderKind::Phi3)->isq_layer_patterns(""));
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(multimodal_architecture_name(s.kind)));
        const auto loader = multimodal_arch_loader(s.kind);
        const auto lists = all_lists(*loader, "");
        const auto malformed = all_lists(*loader, "not json {");
        for (std::size_t op = 0; op < 4; ++op) {
            const auto src = sources(lists[op]);
            EXPECT_EQ(sources(malformed[op]), src);
            EXPECT_EQ(src.size(), kCounts.at(s.lists[op])) << "operation " << op + 1;
            auto [it, fresh] = seen.emplace(s.lists[op], src);
            if (!fresh) EXPECT_EQ(it->second, src) << s.lists[op];
            // The unescaped dots of lists B and C are part of their texts.
            if (s.lists[op] != "B" && s.lists[op] != "C")
                for (const auto& p : src) EXPECT_EQ(form_fault(p), "") << p;
        }
        if (s.architecture.empty()) continue;
        const std::string config = R"({"architectures": [")" + std::string(s.architecture) + R"("]})";
        const auto via_auto = all_lists(*multimodal_arch_loader(K::Auto), config);
        for (std::size_t op = 0; op < 4; ++op) EXPECT_EQ(sources(via_auto[op]), sources(lists[op]));
    }
    // The embedding loaders.
    const auto gemma = all_lists(embedding_arch_loader(EmbeddingLoaderKind::EmbeddingGemma), "");
    EXPECT_EQ(sources(gemma[0]), seen["llava"]);
    for (std::size_t op = 1; op < 4; ++op) EXPECT_EQ(sources(gemma[op]), seen["dense"]);
    for (const auto& l : all_lists(embedding_arch_loader(EmbeddingLoaderKind::Qwen3Embedding), "not json"))
        EXPECT_EQ(sources(l), seen["dense"]);
    // Granite (a text kind) shares the form of these lists.
    for (const auto& l : all_lists(*normal_arch_loader(NormalLoaderKind::GraniteMoeHybrid), "")) {
        EXPECT_EQ(l.size(), 7u);
        EXPECT_EQ(l[5].source(), R"(layers\.(\d+)\.shared_mlp\.input_linear\.(weight|bias)$)");
    }
}

TEST_F(MultimodalIsqLists, Gemma3nTextsAreExact) {
    const std::vector<std::string> conformer = {
        R"(conformer\.(\d+)\.attention\.attn\.q_proj\.(weight|bias)$)",
        R"(conformer\.(\d+)\.attention\.attn\.k_proj\.(weight|bias)$)",
        R"(conformer\.(\d+)\.attention\.attn\.v_proj\.(weight|bias)$)",
        R"(conformer\.(\d+)\.attention\.attn\.relative_position_embedding\.pos_proj\.(weight|bias)$)",
        R"(conformer\.(\d+)\.attention\.post\.(weight|bias)$)",
        R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_1\.(weight|bias)$)",
        R"(conformer\.(\d+)\.ffw_layer_start\.ffw_layer_2\.(weight|bias)$)",
        R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_1\.(weight|bias)$)",
        R"(conformer\.(\d+)\.ffw_layer_end\.ffw_layer_2\.(weight|bias)$)",
        R"(conformer\.(\d+)\.lconv1d\.linear_start\.(weight|bias)$)",
        R"(conformer\.(\d+)\.lconv1d\.linear_end\.(weight|bias)$)",
        R"(subsample_conv_projection\.input_proj_linear\.(weight|bias)$)",
    };
    const std::vector<std::string> text = {
        R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)", R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
        R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)", R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
        R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",    R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
        R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
    };
    std::vector<std::string> layer{R"(lm_head\.(weight|bias)$)"};
    layer.insert(layer.end(), text.begin(), text.end());
    layer.insert(layer.end(), conformer.begin(), conformer.end());
    layer.push_back(R"(embed_vision\.embedding_projection\.(weight|bias)$)");
    layer.push_back(R"(embed_audio\.embedding_projection\.(weight|bias)$)");
    std::vector<std::string> checkpoint{R"(lm_head\.(weight|bias)$)"};
    for (const auto& t : text) checkpoint.push_back(R"(model\.language_model\.)" + t);
    checkpoint.push_back(R"(model\.language_model\.per_layer_model_projection\.(weight|bias)$)");
    checkpoint.push_back(R"(model\.language_model\.altup_projections\.(\d+)\.(weight|bias)$)");
    checkpoint.push_back(R"(model\.language_model\.altup_unembed_projections\.(\d+)\.(weight|bias)$)");
    for (const auto& c : conformer) checkpoint.push_back(R"(model\.audio_tower\.)" + c);
    checkpoint.push_back(R"(model\.embed_vision\.embedding_projection\.(weight|bias)$)");
    checkpoint.push_back(R"(model\.embed_audio\.embedding_projection\.(weight|bias)$)");
    const auto lists = all_lists(*multimodal_arch_loader(K::Gemma3n), "");
    EXPECT_EQ(sources(lists[0]), checkpoint);
    for (std::size_t op = 1; op < 4; ++op) EXPECT_EQ(sources(lists[op]), layer);
}

struct MatchCase {
    K kind;
    std::size_t op;
    std::string_view name;
    std::set<std::size_t> entries;
};

TEST_F(MultimodalIsqLists, NamesMatchTheirEntries) {
    const std::vector<MatchCase> cases = {
        // LLaVA family and Phi vision.
        {K::Llava, 0, "language_model.model.layers.0.self_attn.q_proj.weight", {2}},
        {K::Llava, 0, "model.layers.0.self_attn.q_proj.weight", {}},
        {K::Llava, 0, "layers.0.self_attn.q_proj.weight", {}},
        {K::Llava, 0, "vision_tower.vision_model.encoder.layers.0.self_attn.q_proj.weight", {}},
        {K::Llava, 1, "vision_tower.vision_model.encoder.layers.0.self_attn.q_proj.weight", {2}},
        {K::Mistral3, 0, "language_model.model.layers.7.mlp.down_proj.bias", {8}},
        {K::Gemma3, 0, "language_model.model.embed_tokens.weight", {}},
        {K::LlavaNext, 0, "multi_modal_projector.linear_1.weight", {}},
        {K::Llava, 0, "language_model.lm_head.weight", {1}},
        {K::Phi3V, 0, "model.layers.0.self_attn.qkv_proj.weight", {2}},
        {K::Phi4MM, 2, "model.layers.0.mlp.gate_up_proj.weight", {4}},
        {K::Phi3V, 3, "model.layers.0.mlp.down_proj.weight", {5}},
        {K::Phi3V, 0, "model.layers.0.self_attn.q_proj.weight", {}},
        {K::Phi3V, 0, "model.layers.0.mlp.gate_proj.weight", {}},
        {K::Phi3V, 0, "model.layers.0.self_attn.qkv_proj.lora_A.weight", {}},
        // Gemma 4.
        {K::Gemma4, 0, "model.language_model.layers.0.experts.down_proj.weight", {12}},
        {K::Gemma4, 2, "model.language_model.layers.0.experts.down_proj.weight", {12}},
        {K::Gemma4, 0, "model.language_model.layers.0.experts.down_proj.bias", {}},
        {K::Gemma4, 1, "model.language_model.layers.0.experts.down_proj.bias", {}},
        {K::Gemma4, 1, "encoder.layers.3.self_attn.q_proj.weight", {2}},
        {K::Gemma4, 0, "encoder.layers.3.self_attn.q_proj.weight", {}},
        {K::Gemma4, 0, "model.language_model.per_layer_model_projection.weight", {13}},
        // Gemma 3n.
        {K::Gemma3n, 0, "model.language_model.altup_projections.0.weight", {10}},
        {K::Gemma3n, 1, "model.language_model.altup_projections.0.weight", {}},
        {K::Gemma3n, 2, "model.language_model.altup_projections.0.weight", {}},
        {K::Gemma3n, 2, "model.language_model.per_layer_model_projection.weight", {}},
        {K::Gemma3n, 0, "model.language_model.per_layer_model_projection.weight", {9}},
        {K::Gemma3n, 2, "model.language_model.layers.0.mlp.up_proj.weight", {7}},
        {K::Gemma3n, 0, "model.language_model.altup_unembed_projections.2.weight", {11}},
        {K::Gemma3n, 0, "model.audio_tower.conformer.11.attention.attn.relative_position_embedding.pos_proj.weight", {15}},
        {K::Gemma3n, 2, "model.audio_tower.conformer.11.attention.attn.relative_position_embedding.pos_proj.weight", {12}},
        {K::Gemma3n, 0, "model.language_model.layers.3.self_attn.q_proj.weight", {2}},
        {K::Gemma3n, 3, "model.language_model.layers.3.self_attn.q_proj.weight", {2}},
        {K::Gemma3n, 0, "lm_head.weight", {1}},
        {K::Gemma3n, 1, "lm_head.weight", {1}},
        {K::Gemma3n, 0, "model.language_model.embed_tokens.weight", {}},
        {K::Gemma3n, 1, "model.language_model.layers.3.self_attn.q_norm.weight", {}},
        {K::Gemma3n, 0, "model.language_model.layers.3.self_attn.q_proj.bias", {2}},
        {K::Gemma3n, 0, "model.language_model.layers.3.self_attn.q_proj.weight_scale", {}},
        // Qwen3-VL, Qwen3.5, Llama 4, Voxtral.
        {K::Qwen3VL, 0, "model.visual.blocks.0.mlp.up_proj.weight", {}},
        {K::Qwen3VL, 0, "lm_head.bias", {1}},
        {K::Qwen3_5, 0, "model.language_model.layers.2.linear_attn.out_proj.weight", {6}},
        {K::Qwen3VL, 0, "model.language_model.layers.2.linear_attn.out_proj.weight", {}},
        {K::Qwen3_5, 0, "model.language_model.layers.2.linear_attn.in_proj_qkvz.weight", {}},
        {K::Llama4, 0, "language_model.model.layers.1.feed_forward.experts.3.gate_proj.weight", {7}},
        {K::Llama4, 1, "language_model.model.layers.1.feed_forward.experts.3.gate_proj.weight", {}},
        {K::Llama4, 2, "language_model.model.layers.1.feed_forward.experts.gate_up_proj.weight", {6}},
        {K::Llama4, 0, "language_model.model.layers.1.feed_forward.experts.gate_up_proj.weight", {}},
        {K::Llama4, 2, "vision.layers.4.self_attn.q_proj.weight", {2}},
        {K::Llama4, 0, "vision.layers.4.self_attn.q_proj.weight", {}},
        {K::Llama4, 0, "language_model.model.layers.1.feed_forward.router.weight", {10}},
        {K::Llama4, 3, "language_model.model.layers.1.feed_forward.router.weight", {10}},
        {K::Llama4, 0, "language_model.model.layers.0.feed_forward.down_proj.weight", {13}},
        {K::Llama4, 1, "language_model.model.layers.0.feed_forward.down_proj.weight", {13}},
        {K::Voxtral, 0, "tok_embeddings.weight", {1}},
        {K::Voxtral, 1, "tok_embeddings.weight", {}},
        {K::Voxtral, 0, "lm_head.weight", {}},
        {K::Voxtral, 2, "lm_head.weight", {1}},
        {K::Voxtral, 0, "audio.layers.5.feed_forward.w3.weight", {7}},
        {K::Voxtral, 3, "layers.5.feed_forward.w3.weight", {7}},
        // Idefics, MiniCPM-o, the Qwen MoE lists.
        {K::Idefics2, 0, "model.text_model.layers.0.self_attn.q_proj.weight", {2}},
        {K::Idefics2, 0, "model.vision_model.encoder.layers.0.self_attn.q_proj.weight", {}},
        {K::Idefics3, 0, "modelXtext_model.layers.0.self_attn.q_proj.weight", {}},
        {K::Idefics3, 2, "modelXtext_modelYlayers.0.self_attn.q_proj.weight", {2}},
        {K::Idefics3, 2, "model.text_model.layers.0.mlp.down_proj.weight", {8}},
        {K::MiniCpmO, 0, "llm.lm_head.weight", {1}},
        {K::MiniCpmO, 0, "lm_head.weight", {}},
        {K::MiniCpmO, 1, "llm.layers.3.mlp.up_proj.weight", {7}},
        {K::MiniCpmO, 0, "vpm.encoder.layers.3.self_attn.q_proj.weight", {}},
        {K::Qwen3VLMoE, 0, "model.language_model.layers.1.mlp.gate.weight", {9}},
        {K::Qwen3VLMoE, 1, "model.language_model.layers.1.mlp.gate.weight", {5}},
        {K::Qwen3VLMoE, 1, "model.language_model.layers.1.self_attn.q_proj.weight", {}},
        {K::Qwen3VLMoE, 3, "model.language_model.layers.1.mlp.experts.4.down_proj.weight", {8}},
        {K::Qwen3_5MoE, 0, "model.language_model.layers.1.mlp.shared_expert.up_proj.weight", {11}},
        {K::Qwen3_5MoE, 1, "model.language_model.layers.1.mlp.shared_expert.up_proj.weight", {6}},
        {K::Qwen3_5MoE, 3, "model.language_model.layers.1.linear_attn.out_proj.weight", {}},
        {K::Qwen3_5MoE, 2, "model.language_model.layers.1.linear_attn.out_proj.weight", {6}},
        {K::Qwen3_5MoE, 0, "model.language_model.layers.1.mlp.shared_expert_gate.weight", {}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(multimodal_architecture_name(c.kind)) + " op " + std::to_string(c.op + 1) + " " +
                     std::string(c.name));
        const auto lists = all_lists(*multimodal_arch_loader(c.kind), "");
        EXPECT_EQ(matching(lists[c.op], c.name), c.entries);
    }
    const auto granite = normal_arch_loader(NormalLoaderKind::GraniteMoeHybrid)->immediate_isq_patterns("");
    EXPECT_EQ(matching(granite, "model.layers.2.shared_mlp.output_linear.weight"), (std::set<std::size_t>{7}));
    EXPECT_TRUE(matching(granite, "model.layers.2.mamba.in_proj.weight").empty());
    const auto gemma = embedding_arch_loader(EmbeddingLoaderKind::EmbeddingGemma).immediate_isq_patterns("");
    EXPECT_TRUE(matching(gemma, "layers.0.self_attn.q_proj.weight").empty());
    EXPECT_EQ(matching(gemma, "lm_head.weight"), (std::set<std::size_t>{1}));
}

}  // namespace
}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core {
namespace {

bool any_match(const IsqPatterns& list, const std::string& name) { return !loader_tests::matching(list, name).empty(); }

// A Gemma 3n checkpoint's names, part by part: which the checkpoint list
// (immediate ISQ) and the layer list (UQFF name filter) select.
TEST_F(MultimodalIsqLists, Gemma3nCheckpointNamesSelectTheProjectionsOnly) {
    struct Row {
        std::string name;
        bool checkpoint, layer;
    };
    std::vector<Row> rows = {
        {"lm_head.weight", true, true},
        {"model.language_model.embed_tokens.weight", false, false},
        {"model.language_model.embed_tokens_per_layer.weight", false, false},
        {"model.language_model.norm.weight", false, false},
        {"model.language_model.per_layer_model_projection.weight", true, false},
        {"model.language_model.per_layer_projection_norm.weight", false, false},
        {"model.language_model.altup_projections.0.weight", true, false},
        {"model.language_model.altup_unembed_projections.2.weight", true, false},
        {"model.embed_vision.embedding_projection.weight", true, true},
        {"model.embed_vision.embedding.weight", false, false},
        {"model.embed_vision.hard_embedding_norm.weight", false, false},
        {"model.embed_audio.embedding_projection.weight", true, true},
        {"model.embed_audio.embedding.weight", false, false},
        {"model.audio_tower.subsample_conv_projection.input_proj_linear.weight", true, true},
        {"model.audio_tower.subsample_conv_projection.conv_0.conv.weight", false, false},
        {"model.vision_tower.timm_model.blocks.0.0.conv_exp.weight", false, false},
        {"model.vision_tower.timm_model.blocks.3.1.attn.query.proj.weight", false, false},
        {"model.vision_tower.timm_model.conv_stem.conv.weight", false, false},
    };
    for (std::size_t l = 0; l < 2; ++l) {
        const std::string p = "model.language_model.layers." + std::to_string(l) + ".";
        for (const char* s : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                              "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
            rows.push_back({p + s + ".weight", true, true});
        for (const char* s : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                              "post_feedforward_layernorm", "self_attn.q_norm", "self_attn.k_norm",
                              "post_per_layer_input_norm", "altup.router_norm", "laurel.post_laurel_norm"})
            rows.push_back({p + s + ".weight", false, false});
        const std::string c = "model.audio_tower.conformer." + std::to_string(l) + ".";
        for (const char* s : {"attention.attn.q_proj", "attention.attn.k_proj", "attention.attn.v_proj",
                              "attention.attn.relative_position_embedding.pos_proj", "attention.post",
                              "ffw_layer_start.ffw_layer_1", "ffw_layer_start.ffw_layer_2", "ffw_layer_end.ffw_layer_1",
                              "ffw_layer_end.ffw_layer_2", "lconv1d.linear_start", "lconv1d.linear_end"})
            rows.push_back({c + s + ".weight", true, true});
        for (const char* s : {"attention.pre_attn_norm", "norm", "lconv1d.depthwise_conv1d", "ffw_layer_start.pre_layer_norm"})
            rows.push_back({c + s + ".weight", false, false});
    }
    const auto lists = loader_tests::all_lists(*multimodal_arch_loader(MultimodalLoaderKind::Gemma3n), "");
    for (const Row& r : rows) {
        EXPECT_EQ(any_match(lists[0], r.name), r.checkpoint) << r.name;
        for (std::size_t op = 1; op < 4; ++op) EXPECT_EQ(any_match(lists[op], r.name), r.layer) << r.name;
    }
}

}  // namespace
}  // namespace velto_nimbrel_core
