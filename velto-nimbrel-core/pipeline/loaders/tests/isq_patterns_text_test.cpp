#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/isq_patterns_test.hpp"
#include "velto-nimbrel-core/pipeline/loaders/tests/text_fixtures.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {
namespace {

using namespace loader_tests;
using K = NormalLoaderKind;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// `text` with each key's value replaced, or the key added.
std::string with(std::string text, const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [key, value] : fields) {
        const std::regex re("\"" + key + "\"\\s*:\\s*(null|-?[0-9.eE+-]+|\"[^\"]*\")");
        if (std::regex_search(text, re))
            text = std::regex_replace(text, re, "\"" + key + "\": " + value);
        else
            text.insert(text.find('{') + 1, "\"" + key + "\": " + value + ",");
    }
    return text;
}

struct ListShape {
    K kind;
    std::array<std::string_view, 4> lists;  // the label each operation answers
};

const std::map<std::string_view, std::size_t> kFixedCounts = {
    {"dense", 8}, {"phi2", 7}, {"phi3", 5}, {"qwen", 11}, {"gpt_oss", 5}, {"mixtral", 9},
    {"phi35moe", 8}, {"phi35moe_experts", 4}, {"qwen3next", 8}, {"starcoder2", 7},
};

TEST(TextIsqLists, EachLoaderAnswersItsFixedListsWhateverTheConfiguration) {
    const std::vector<ListShape> shapes = {
        {K::Mistral, {"dense", "dense", "dense", "dense"}},
        {K::Gemma, {"dense", "dense", "dense", "dense"}},
        {K::Llama, {"dense", "dense", "dense", "dense"}},
        {K::Gemma2, {"dense", "dense", "dense", "dense"}},
        {K::Qwen3, {"dense", "dense", "dense", "dense"}},
        {K::GLM4, {"dense", "dense", "dense", "dense"}},
        {K::SmolLm3, {"dense", "dense", "dense", "dense"}},
        {K::Phi2, {"phi2", "phi2", "phi2", "phi2"}},
        {K::Phi3, {"phi3", "phi3", "phi3", "phi3"}},
        {K::Qwen2, {"qwen", "qwen", "qwen", "qwen"}},
        {K::Qwen3Moe, {"qwen", "qwen", "qwen", "qwen"}},
        {K::GptOss, {"gpt_oss", "gpt_oss", "gpt_oss", "gpt_oss"}},
        {K::Mixtral, {"mixtral", "mixtral", "mixtral", "mixtral"}},
        {K::Phi3_5MoE, {"phi35moe", "phi35moe_experts", "phi35moe", "phi35moe_experts"}},
        {K::Qwen3Next, {"qwen3next", "qwen3next", "qwen3next", "qwen3next"}},
        {K::Starcoder2, {"starcoder2", "starcoder2", "starcoder2", "starcoder2"}},
    };
    std::map<std::string_view, std::vector<std::string>> seen;
    for (const ListShape& s : shapes) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(s.kind)));
        const auto loader = normal_arch_loader(s.kind);
        const auto reference = all_lists(*loader, text_config(s.kind));
        for (const std::string_view config : {std::string_view(""), std::string_view("not json {")}) {
            const auto again = all_lists(*loader, config);
            for (std::size_t op = 0; op < 4; ++op) EXPECT_EQ(sources(again[op]), sources(reference[op]));
        }
        for (std::size_t op = 0; op < 4; ++op) {
            const auto src = sources(reference[op]);
            EXPECT_EQ(src.size(), kFixedCounts.at(s.lists[op])) << "operation " << op + 1;
            for (const auto& p : src) EXPECT_EQ(form_fault(p), "") << p;
            // One label, one list, for every loader answering it.
            auto [it, fresh] = seen.emplace(s.lists[op], src);
            if (!fresh) EXPECT_EQ(it->second, src) << s.lists[op];
        }
        // Through the automatic loader too (GPT-OSS's detection line belongs to another test).
        if (s.kind == K::GptOss) continue;
        const auto via_auto = all_lists(*normal_arch_loader(std::nullopt), text_config(s.kind));
        for (std::size_t op = 0; op < 4; ++op) EXPECT_EQ(sources(via_auto[op]), sources(reference[op]));
    }
    // Lists that share a label nowhere else still differ from each other.
    EXPECT_NE(seen["gpt_oss"], seen["phi3"]);
}

TEST(TextIsqLists, DenseAndPhi3TextsAreExact) {
    const auto loader = normal_arch_loader(K::Llama);
    EXPECT_EQ(sources(loader->immediate_isq_patterns("")),
              (std::vector<std::string>{
                  R"(lm_head\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.k_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.v_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.mlp\.gate_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.mlp\.up_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
              }));
    EXPECT_EQ(sources(normal_arch_loader(K::Phi3)->immediate_isq_patterns("")),
              (std::vector<std::string>{
                  R"(lm_head\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.qkv_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.mlp\.gate_up_proj\.(weight|bias)$)",
                  R"(layers\.(\d+)\.mlp\.down_proj\.(weight|bias)$)",
              }));
    // Every call compiles a list of its own.
    auto a = loader->isq_layer_patterns("");
    auto b = loader->isq_layer_patterns("");
    a.clear();
    EXPECT_EQ(b.size(), 8u);
}

struct MatchCase {
    K kind;
    std::size_t op;  // 0..3
    std::string_view name;
    std::set<std::size_t> entries;
};

TEST(TextIsqLists, NamesMatchTheirEntries) {
    const std::vector<MatchCase> cases = {
        {K::Llama, 0, "model.layers.0.self_attn.q_proj.weight", {2}},
        {K::Llama, 2, "layers.0.self_attn.q_proj.weight", {2}},
        {K::Llama, 0, "language_model.model.layers.0.self_attn.q_proj.weight", {2}},
        {K::Llama, 0, "model.layers.0.self_attn.q_proj.bias", {2}},
        {K::Llama, 0, "model.layers.0.self_attn.q_proj.weight_scale", {}},
        {K::Llama, 0, "model.embed_tokens.weight", {}},
        {K::Llama, 0, "model.norm.weight", {}},
        {K::Llama, 0, "model.layers.0.input_layernorm.weight", {}},
        {K::Llama, 0, "model.layers.0.self_attn.q_norm.weight", {}},
        {K::Llama, 0, "vision_tower.vision_model.encoder.layers.3.self_attn.q_proj.weight", {2}},
        {K::Llama, 0, "lm_head.weight", {1}},
        {K::Llama, 0, "language_model.lm_head.weight", {1}},
        {K::Qwen3Moe, 0, "model.layers.5.mlp.experts.17.down_proj.weight", {11}},
        {K::Qwen3Moe, 0, "model.layers.5.mlp.down_proj.weight", {8}},
        {K::Qwen3Moe, 0, "model.layers.5.mlp.gate.weight", {}},
        {K::Phi2, 0, "model.layers.0.self_attn.dense.weight", {5}},
        {K::Phi2, 0, "model.layers.0.mlp.fc1.bias", {6}},
        {K::Phi2, 0, "model.layers.0.self_attn.q_norm.weight", {}},
        {K::Phi3, 0, "model.layers.2.mlp.gate_up_proj.weight", {4}},
        {K::Phi3, 0, "model.layers.2.self_attn.qkv_proj.weight", {2}},
        {K::Phi3, 3, "lm_head.weight", {1}},
        {K::Phi3, 0, "model.layers.2.input_layernorm.weight", {}},
        {K::GptOss, 0, "model.layers.0.mlp.experts.gate_up_proj", {}},
        {K::GptOss, 0, "model.layers.0.mlp.router.weight", {}},
        {K::GptOss, 0, "model.layers.0.mlp.down_proj.weight", {}},
        {K::Mixtral, 1, "model.layers.0.block_sparse_moe.gate.weight", {6}},
        {K::Mixtral, 3, "model.layers.0.block_sparse_moe.experts.7.w2.weight", {8}},
        {K::Mixtral, 0, "model.layers.0.self_attn.q_proj.weight", {2}},
        {K::Phi3_5MoE, 0, "model.layers.0.block_sparse_moe.gate.weight", {}},
        {K::Phi3_5MoE, 1, "model.layers.0.block_sparse_moe.gate.weight", {}},
        {K::Phi3_5MoE, 0, "model.layers.0.self_attn.o_proj.weight", {5}},
        {K::Phi3_5MoE, 1, "model.layers.0.self_attn.o_proj.weight", {}},
        {K::Phi3_5MoE, 0, "model.layers.4.block_sparse_moe.experts.15.w3.weight", {8}},
        {K::Phi3_5MoE, 3, "model.layers.4.block_sparse_moe.experts.15.w3.weight", {4}},
        {K::Qwen3Next, 0, "model.layers.0.linear_attn.out_proj.weight", {6}},
        {K::Qwen3Next, 0, "model.layers.0.linear_attn.in_proj_qkvz.weight", {}},
        {K::Qwen3Next, 0, "model.layers.3.mlp.experts.12.up_proj.weight", {7}},
        {K::Qwen3Next, 0, "model.layers.3.mlp.shared_expert.down_proj.weight", {8}},
        {K::Qwen3Next, 0, "model.layers.3.mlp.shared_expert_gate.weight", {}},
        {K::Qwen3Next, 0, "model.layers.3.mlp.gate.weight", {}},
        {K::Starcoder2, 0, "model.layers.1.mlp.c_fc.weight", {6}},
        {K::Starcoder2, 1, "model.layers.1.mlp.c_fc.bias", {6}},
        {K::Starcoder2, 2, "model.layers.1.mlp.c_proj.weight", {7}},
        {K::Starcoder2, 3, "model.layers.1.self_attn.o_proj.bias", {5}},
        {K::Starcoder2, 0, "model.layers.1.post_attention_layernorm.weight", {}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(c.kind)) + " op " + std::to_string(c.op + 1) + " " +
                     std::string(c.name));
        const auto lists = all_lists(*normal_arch_loader(c.kind), "");
        EXPECT_EQ(matching(lists[c.op], c.name), c.entries);
    }
}

// ---- Lists generated from the configuration

std::string glm4_moe(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto fields = std::vector<std::pair<std::string, std::string>>{
        {"num_hidden_layers", "4"}, {"first_k_dense_replace", "1"}, {"n_routed_experts", "2"},
        {"n_shared_experts", "1"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return with(text_config(K::GLM4Moe), fields);
}

std::string deepseek(K kind, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto fields = std::vector<std::pair<std::string, std::string>>{
        {"num_hidden_layers", "4"}, {"q_lora_rank", "null"},    {"n_routed_experts", "8"},
        {"n_shared_experts", "2"},  {"first_k_dense_replace", "1"}, {"moe_layer_freq", "2"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return with(text_config(kind), fields);
}

std::string glm4_moe_lite(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto fields = std::vector<std::pair<std::string, std::string>>{
        {"num_hidden_layers", "4"}, {"n_routed_experts", "8"}, {"n_shared_experts", "1"},
        {"first_k_dense_replace", "1"}, {"moe_layer_freq", "2"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return with(text_config(K::GLM4MoeLite), fields);
}

std::string dense(std::size_t l, std::string_view proj) {
    return "layers\\." + std::to_string(l) + "\\.mlp\\." + std::string(proj) + "_proj\\.(weight|bias)$";
}
std::string expert(std::size_t l, std::size_t e, std::string_view proj) {
    return "layers\\." + std::to_string(l) + "\\.mlp\\.experts\\." + std::to_string(e) + "\\." + std::string(proj) +
           "_proj\\.(weight|bias)$";
}
std::string shared(std::size_t l, std::string_view proj) {
    return "layers\\." + std::to_string(l) + "\\.mlp\\.shared_experts\\." + std::string(proj) +
           "_proj\\.(weight|bias)$";
}

TEST(GeneratedIsqLists, Glm4MoeSpellsEveryLayerAndExpertInOrder) {
    const auto lists = all_lists(*normal_arch_loader(K::GLM4Moe), glm4_moe());
    const auto full = sources(lists[0]);
    ASSERT_EQ(full.size(), 35u);
    EXPECT_EQ(sources(lists[2]), full);
    const auto experts = sources(lists[1]);
    EXPECT_EQ(sources(lists[3]), experts);
    ASSERT_EQ(experts.size(), 31u);
    EXPECT_EQ(full[0], R"(lm_head\.(weight|bias)$)");
    EXPECT_EQ(full[4], R"(layers\.(\d+)\.self_attn\.o_proj\.(weight|bias)$)");
    std::vector<std::string> tail = {dense(0, "gate"), dense(0, "up"), dense(0, "down")};
    for (std::size_t l = 1; l < 4; ++l) {
        for (std::size_t e = 0; e < 2; ++e)
            for (const char* p : {"gate", "up", "down"}) tail.push_back(expert(l, e, p));
        for (const char* p : {"gate", "up", "down"}) tail.push_back(shared(l, p));
    }
    EXPECT_EQ(std::vector<std::string>(full.begin() + 5, full.end()), tail);
    EXPECT_EQ(std::vector<std::string>(experts.begin() + 1, experts.end()), tail);
    EXPECT_EQ(experts[0], full[0]);

    struct Count {
        std::vector<std::pair<std::string, std::string>> fields;
        std::size_t full, experts;
    };
    for (const Count& c : std::vector<Count>{
             {{{"n_shared_experts", "0"}}, 26, 22},
             {{{"first_k_dense_replace", "4"}}, 17, 13},
             {{{"first_k_dense_replace", "9"}}, 17, 13},
             {{{"num_hidden_layers", "0"}}, 5, 1},
         }) {
        const auto l = all_lists(*normal_arch_loader(K::GLM4Moe), glm4_moe(c.fields));
        EXPECT_EQ(l[0].size(), c.full) << c.fields[0].first << "=" << c.fields[0].second;
        EXPECT_EQ(l[1].size(), c.experts);
    }
}

TEST(GeneratedIsqLists, LiteralNumbersMatchOnlyTheirLayerAndExpert) {
    const auto list = normal_arch_loader(K::GLM4Moe)->isq_layer_patterns(glm4_moe());
    const auto src = sources(list);
    const auto at = std::find(src.begin(), src.end(), expert(1, 0, "gate"));
    ASSERT_NE(at, src.end());
    const auto& p = list[static_cast<std::size_t>(at - src.begin())];
    EXPECT_TRUE(p.search("model.layers.1.mlp.experts.0.gate_proj.weight"));
    EXPECT_FALSE(p.search("model.layers.11.mlp.experts.0.gate_proj.weight"));
    EXPECT_FALSE(p.search("model.layers.1.mlp.experts.10.gate_proj.weight"));
    EXPECT_TRUE(matching(list, "model.layers.5.mlp.gate.weight").empty());
    EXPECT_FALSE(matching(list, "model.layers.0.mlp.gate_proj.weight").empty());
    EXPECT_TRUE(matching(list, "model.layers.1.mlp.gate_proj.weight").empty());
}

TEST(GeneratedIsqLists, DeepSeekFollowsTheDenseAndExpertLayers) {
    for (const K kind : {K::DeepSeekV2, K::DeepSeekV3}) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(kind)));
        const auto lists = all_lists(*normal_arch_loader(kind), deepseek(kind));
        const auto full = sources(lists[0]);
        ASSERT_EQ(full.size(), 41u);
        EXPECT_EQ(sources(lists[2]), full);
        EXPECT_EQ(lists[1].size(), 37u);
        EXPECT_EQ(sources(lists[3]), sources(lists[1]));
        EXPECT_EQ(full[4], R"(layers\.(\d+)\.self_attn\.q_proj\.(weight|bias)$)");
        // Layers 0 and 1 dense, 2 with 8 experts and the shared group, 3 dense.
        EXPECT_EQ(full[5 + 6], expert(2, 0, "gate"));
        EXPECT_EQ(full[5 + 6 + 24], shared(2, "gate"));
        EXPECT_EQ(full.back(), dense(3, "down"));

        struct Count {
            std::vector<std::pair<std::string, std::string>> fields;
            std::size_t full, moqe;
        };
        for (const Count& c : std::vector<Count>{
                 {{{"q_lora_rank", "16"}}, 42, 37},
                 {{{"n_routed_experts", "null"}}, 17, 13},
                 {{{"n_routed_experts", "0"}}, 17 - 3 + 3, 13 - 3 + 3},
                 {{{"n_shared_experts", "0"}}, 41, 37},
                 {{{"n_shared_experts", "null"}}, 38, 34},
                 {{{"moe_layer_freq", "1"}}, 5 + 3 + 3 * 27, 1 + 3 + 3 * 27},
                 {{{"first_k_dense_replace", "4"}}, 17, 13},
                 {{{"num_hidden_layers", "0"}}, 5, 1},
                 // A step of 0 makes only layer 0 an expert layer, once it is past the dense ones.
                 {{{"moe_layer_freq", "0"}, {"first_k_dense_replace", "0"}}, 5 + 27 + 9, 1 + 27 + 9},
                 {{{"moe_layer_freq", "0"}, {"first_k_dense_replace", "1"}}, 17, 13},
             }) {
            const auto l = all_lists(*normal_arch_loader(kind), deepseek(kind, c.fields));
            EXPECT_EQ(l[0].size(), c.full) << c.fields[0].first << "=" << c.fields[0].second;
            EXPECT_EQ(l[1].size(), c.moqe);
        }
    }
}

TEST(GeneratedIsqLists, Glm4MoeLiteAlwaysHasTheQueryPairAndCountsSharedExpertsByValue) {
    const auto loader = normal_arch_loader(K::GLM4MoeLite);
    const auto lists = all_lists(*loader, glm4_moe_lite());
    const auto full = sources(lists[0]);
    ASSERT_EQ(full.size(), 6u + 3 + 3 + 27 + 3);
    EXPECT_EQ(full[4], R"(layers\.(\d+)\.self_attn\.q_a_proj\.(weight|bias)$)");
    EXPECT_EQ(full[5], R"(layers\.(\d+)\.self_attn\.q_b_proj\.(weight|bias)$)");
    EXPECT_EQ(lists[1].size(), full.size() - 5);
    EXPECT_EQ(loader->isq_layer_patterns(glm4_moe_lite({{"n_shared_experts", "0"}})).size(), full.size() - 3);
    EXPECT_EQ(loader->isq_layer_patterns(glm4_moe_lite({{"moe_layer_freq", "0"}, {"first_k_dense_replace", "0"}}))
                  .size(),
              6u + 27 + 9);
}

TEST(GeneratedIsqLists, BadConfigurationsFailEveryOperation) {
    for (const K kind : {K::GLM4Moe, K::DeepSeekV2, K::DeepSeekV3, K::GLM4MoeLite}) {
        SCOPED_TRACE(std::string(normal_loader_kind_name(kind)));
        const auto loader = normal_arch_loader(kind);
        for (const std::string_view bad : {std::string_view("not json {"), std::string_view("{}")}) {
            const std::string first = error_of([&] { (void)loader->immediate_isq_patterns(bad); });
            EXPECT_NE(first, "(no error)");
            EXPECT_EQ(error_of([&] { (void)loader->immediate_isq_patterns_moqe(bad); }), first);
            EXPECT_EQ(error_of([&] { (void)loader->isq_layer_patterns(bad); }), first);
            EXPECT_EQ(error_of([&] { (void)loader->isq_layer_patterns_moqe(bad); }), first);
            EXPECT_EQ(error_of([&] { (void)loader->config_repr(bad); }), first);
        }
    }
    const std::string many_layers = error_of(
        [] { (void)normal_arch_loader(K::GLM4Moe)->isq_layer_patterns(glm4_moe({{"num_hidden_layers", "100000000"}})); });
    EXPECT_NE(many_layers.find("`num_hidden_layers`"), std::string::npos) << many_layers;
    const std::string many_experts = error_of([] {
        (void)normal_arch_loader(K::DeepSeekV2)->isq_layer_patterns(deepseek(K::DeepSeekV2, {{"n_routed_experts", "400000"}}));
    });
    EXPECT_NE(many_experts.find("`n_routed_experts`"), std::string::npos) << many_experts;
}

}  // namespace
}  // namespace velto_nimbrel_core
