// AnyMoE expert sources: the expert-name filter, which files of an expert
// and gate repository are read (from the fake hub), and the gate refusal.

#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"
#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velto_nimbrel_core::pipeline::normal {
namespace {

namespace fs = std::filesystem;

TEST(AnyMoeExpertFilter, LayerNumberBeforeTheMatchedText) {
    struct Case {
        std::string regex;
        std::vector<std::size_t> layers;
        std::string name;
        bool want;
    };
    const Case cases[] = {
        {"mlp", {3}, "model.layers.3.mlp.up_proj.weight", true},
        {"mlp", {3}, "model.layers.4.mlp.up_proj.weight", false},
        {"mlp", {3}, "model.layers.3.self_attn.q_proj.weight", false},
        {"mlp", {}, "model.layers.17.mlp.down_proj.weight", true},
        {"mlp", {3}, "base_model.model.model.layers.3.mlp.down_proj.lora_A.weight", true},
        {"mlp", {3}, "model.layers.+3.mlp.x", true},
        {"mlp", {3}, "mlp.x", false},
        {"mlp", {}, "model.layers.x.mlp.up", false},
        {"m.p", {}, "model.layers.1.mlp.up", false},  // the text never occurs literally
    };
    for (const Case& c : cases)
        EXPECT_EQ(anymoe_expert_filter(c.regex, c.layers)(c.name), c.want) << c.regex << " " << c.name;
    EXPECT_THROW(anymoe_expert_filter("(", {}), base::Error);
}

class AnyMoeSources : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HF_HUB_CACHE", (dir_ / "cache").string());
        env_.set("HF_HOME", (dir_ / "home").string());
        env_.set("HF_TOKEN", std::nullopt);
        env_.set("NIMBREL_NO_MMAP", std::nullopt);
        const auto t = [](float v) { return tensor::from_vector<float>({v, v}, {2}); };
        repo("org/sharded", {{"model-00001-of-00002.safetensors", {{"model.layers.0.mlp.up.weight", t(1)},
                                                                      {"model.layers.0.self_attn.q.weight", t(2)}}},
                             {"model-00002-of-00002.safetensors", {{"model.layers.1.mlp.up.weight", t(3)}}}});
        pv_testing::write_text(dir_ / "repos" / "org" / "sharded" / "model.safetensors.index.json", "{}");
        pv_testing::write_text(dir_ / "repos" / "org" / "sharded" / "config.json", "{}");
        repo("org/gate", {{"gate.safetensors", {{"gate.0.weight", t(5)}}}});
        repo("org/two-gates", {{"a.safetensors", {{"g", t(6)}}}, {"b.safetensors", {{"h", t(7)}}}});
        fake_ = std::make_unique<fake_hub::FakeHub>(
            fake_hub::Options{.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt});
        env_.set("HF_ENDPOINT", fake_->endpoint());
    }
    void repo(const std::string& id, const std::vector<std::pair<std::string, std::map<std::string, tensor::Tensor>>>& files) {
        fs::create_directories(dir_ / "repos" / id);
        for (const auto& [name, tensors] : files) tensor::save_safetensors(tensors, dir_ / "repos" / id / name);
    }
    AnyMoeExpertSources sources(std::vector<std::string> ids, std::optional<std::string> gate = std::nullopt) {
        AnyMoeExpertSources s;
        s.model_ids = std::move(ids);
        s.token_source = utils::TokenSource{utils::TokenSource::NoToken{}};
        s.match_regex = "mlp";
        s.silent = true;
        s.gate_model_id = std::move(gate);
        return s;
    }
    pv_testing::TempDir dir_;
    utils::testing::EnvGuard env_;
    std::unique_ptr<fake_hub::FakeHub> fake_;
};

TEST_F(AnyMoeSources, ExpertShardsInOrderOnlyTheirMlpAndTheGate) {
    pv_testing::LogCapture log;
    const AnyMoeExpertLayers layers = load_anymoe_expert_layers(sources({"org/sharded"}, "org/gate"));
    ASSERT_EQ(layers.experts.size(), 1u);
    const auto& e = layers.experts[0];
    EXPECT_TRUE(e.contains_tensor("model.layers.0.mlp.up.weight"));
    EXPECT_TRUE(e.contains_tensor("model.layers.1.mlp.up.weight"));
    EXPECT_FALSE(e.contains_tensor("model.layers.0.self_attn.q.weight")) << "only MLP tensors are read";
    ASSERT_TRUE(layers.gate);
    EXPECT_TRUE(layers.gate->contains_tensor("gate.0.weight"));
    EXPECT_TRUE(log.contains("Loaded gating layers from `")) << log.text();
    for (const auto& r : fake_->requests()) EXPECT_NE(r.target.find("main"), std::string::npos) << r.target;

    AnyMoeExpertSources one_layer = sources({"org/sharded"});
    one_layer.layers = {1};
    const AnyMoeExpertLayers only = load_anymoe_expert_layers(one_layer);
    EXPECT_FALSE(only.experts[0].contains_tensor("model.layers.0.mlp.up.weight"));
    EXPECT_TRUE(only.experts[0].contains_tensor("model.layers.1.mlp.up.weight"));
}

TEST_F(AnyMoeSources, EmptyListsAndRefusals) {
    const AnyMoeExpertLayers none = load_anymoe_expert_layers(sources({}));
    EXPECT_TRUE(none.experts.empty());
    EXPECT_FALSE(none.gate);
    try {
        load_anymoe_expert_layers(sources({"org/sharded"}, "org/two-gates"));
        ADD_FAILURE() << "two gate files accepted";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Gate model ID must contain only one .safetensors file");
    }
    const std::size_t before = fake_->requests().size();
    AnyMoeExpertSources bad = sources({"org/sharded"});
    bad.match_regex = "(";
    EXPECT_THROW(load_anymoe_expert_layers(bad), base::Error);
    EXPECT_EQ(fake_->requests().size(), before) << "nothing fetched for a bad expression";
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::normal
