// Adapter files from a fake hub: LoRA lists, X-LoRA sets (classifier,
// configuration candidates, adapters paired by name, preload adapters) and
// every refusal, as a table of repository layouts.

#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"

#include "tools/fake_hub/fake_hub.hpp"
#include "tools/testing/testing.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::pipeline::paths {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr const char* kLora = R"({"r": 8, "lora_alpha": 16, "lora_dropout": 0.05, "target_modules": ["q_proj", "v_proj", "q_proj"], "bias": "none"})";
constexpr const char* kXLora = R"({"hidden_size": 64, "base_model_id": "base/model", "adapters": {"adapter_1": "a1"}, "top_k_lora": null})";

lora::Ordering ordering(std::optional<std::vector<std::string>> order, std::string base = "base/model") {
    lora::Ordering o;
    o.order = std::move(order);
    o.base_model_id = std::move(base);
    return o;
}

class AdapterFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HF_HUB_CACHE", (dir_ / "cache").string());
        env_.set("HF_HOME", (dir_ / "home").string());
        env_.set("HF_TOKEN", std::nullopt);
        env_.set("HF_ENDPOINT", hub_.endpoint());
    }
    void repo(const std::string& id, const Files& files) {
        for (const auto& [name, text] : files) {
            const fs::path p = dir_ / "repos" / id / name;
            fs::create_directories(p.parent_path());
            pv_testing::write_text(p, text);
        }
    }
    pv_testing::TempDir dir_;
    utils::testing::EnvGuard env_;
    fake_hub::FakeHub hub_{{.root = dir_ / "repos", .port = 0, .lfs_threshold = 1024, .required_token = std::nullopt}};
    const utils::TokenSource token_{utils::TokenSource::NoToken{}};
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(AdapterFilesTest, NoneAndLoraLists) {
    EXPECT_EQ(find_adapter_paths("base/model", std::nullopt, std::nullopt, token_, "main", std::nullopt).kind,
              AdapterFiles::Kind::None);
    EXPECT_EQ(hub_.request_count(), 0u);
    const std::string conflict = "Incorrect configuration for an adapter model. Lora and XLora are mutually exclusive.";
    EXPECT_EQ(error_of([&] {
                  find_adapter_paths("b", std::nullopt, std::vector<std::string>{"x"}, token_, "main", ordering({}));
              }),
              conflict);
    EXPECT_EQ(error_of([&] { find_adapter_paths("b", "x", std::nullopt, token_, "main", std::nullopt); }), conflict);
    EXPECT_EQ(error_of([&] { find_adapter_paths("b", std::nullopt, std::nullopt, token_, "main", ordering({})); }),
              conflict);
    EXPECT_EQ(hub_.request_count(), 0u) << "refused before any hub access";

    repo("ad/one", {{"adapter_config.json", kLora}, {"adapter_model.safetensors", "w1"}});
    repo("ad/two", {{"adapter_config.json", R"({"r": 4, "lora_alpha": 4.5, "target_modules": ["o_proj"]})"},
                    {"adapter_model.safetensors", "w2"}});
    repo("ad/bad", {{"adapter_config.json", R"({"r": 4, "lora_alpha": 4})"}, {"adapter_model.safetensors", "w"}});
    const AdapterFiles a =
        find_adapter_paths("b", std::nullopt, std::vector<std::string>{"ad/one", "ad/two"}, token_, "main", std::nullopt);
    ASSERT_EQ(a.kind, AdapterFiles::Kind::Lora);
    ASSERT_EQ(a.lora.size(), 2u);
    EXPECT_EQ(a.lora[0].config.rank, 8u);
    EXPECT_EQ(a.lora[0].config.target_modules, (std::set<std::string>{"q_proj", "v_proj"}));
    EXPECT_EQ(a.lora[1].config.alpha, 4.5);
    EXPECT_EQ(pv_testing::read_text(a.lora[1].adapter_path), "w2");
    EXPECT_TRUE(find_adapter_paths("b", std::nullopt, std::vector<std::string>{}, token_, "main", std::nullopt).lora.empty());
    EXPECT_NE(error_of([&] {
                  find_adapter_paths("b", std::nullopt, std::vector<std::string>{"ad/bad"}, token_, "main", std::nullopt);
              }).find("target_modules"),
              std::string::npos);
}

TEST_F(AdapterFilesTest, XLoraSets) {
    const Files adapters{{"adapter_1/adapter_config.json", kLora},
                         {"adapter_1/adapter_model.safetensors", "a1"},
                         {"adapter_2/adapter_config.json", kLora},
                         {"adapter_2/adapter_model.safetensors", "a2"}};
    const auto with = [&](Files extra) {
        Files f = adapters;
        for (auto& [k, v] : extra) f[k] = v;
        return f;
    };
    struct Case {
        const char* name;
        Files files;
        lora::Ordering ordering;
        std::string base = "base/model";
        std::string want_error;  // empty: success
    };
    const std::vector<std::string> order12{"adapter_1", "adapter_2"};
    Files readme = with({{"xlora_config.json", kXLora}});
    readme["adapter_2/README.md"] = "# notes";
    Files ten{{"adapter_1/adapter_model.safetensors", "a"}, {"adapter_10/adapter_model.safetensors", "b"}};
    lora::Ordering preload = ordering(order12);
    preload.preload_adapters = std::vector<lora::PreloadAdapter>{{"extra", "x/y"}};
    std::vector<Case> cases{
        {"full set", with({{"xlora_classifier.safetensors", "c"}, {"xlora_config.json", kXLora}}), ordering(order12), "base/model", ""},
        {"no configuration, matching base", adapters, ordering(order12), "base/model", ""},
        {"no configuration, other base", adapters, ordering(order12), "other/base",
         "Adapter ordering file, adapter model config, and base model ID do not match: base/model, other/base, and "
         "other/base respectively."},
        {"first configuration broken", with({{"a_xlora_config.json", "{"}, {"b_xlora_config.json", kXLora}}),
         ordering(order12), "base/model", ""},
        {"both broken", with({{"a_xlora_config.json", "{"}, {"b_xlora_config.json", R"({"hidden_size": 1})"}}),
         ordering(order12), "base/model", "Unable to derserialize any configs. Last error: missing field `base_model_id`"},
        {"contained names", ten, ordering(std::vector<std::string>{"adapter_1", "adapter_10"}), "base/model",
         "Adapter adapter_10 not found."},
        {"readme read as configuration", readme, ordering(order12), "base/model", "README"},
        {"no order", adapters, ordering(std::nullopt), "base/model", ""},
        {"empty order", adapters, ordering(std::vector<std::string>{}), "base/model",
         "Adapter files are empty. Perhaps the ordering file adapters does not match the actual adapters?"},
        {"preload", with({{"extra/adapter_config.json", kLora}, {"extra/adapter_model.safetensors", "e"}}), preload, "base/model", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string id = "org/xlora" + std::to_string(i);
        repo(id, c.files);
        AdapterFiles a;
        const std::string e = error_of([&] { a = find_adapter_paths(c.base, id, std::nullopt, token_, "main", c.ordering); });
        if (!c.want_error.empty()) {
            EXPECT_NE(e.find(c.want_error), std::string::npos) << e;
            continue;
        }
        ASSERT_EQ(e, "no error");
        ASSERT_EQ(a.kind, AdapterFiles::Kind::XLora);
        ASSERT_TRUE(a.adapter_configs && a.adapter_safetensors && a.xlora_order);
        EXPECT_EQ(a.xlora_order->base_model_id, "base/model");
        if (!c.ordering.order) {
            EXPECT_TRUE(a.adapter_configs->empty());
            EXPECT_TRUE(a.adapter_safetensors->empty());
            continue;
        }
        ASSERT_EQ(a.adapter_configs->size(), 2u);
        EXPECT_EQ((*a.adapter_configs)[0].first, (std::pair<std::string, std::string>{"1", "adapter_1"}));
        EXPECT_EQ((*a.adapter_configs)[1].first, (std::pair<std::string, std::string>{"2", "adapter_2"}));
        EXPECT_EQ((*a.adapter_configs)[1].second.lora_dropout, 0.05f);
        ASSERT_EQ(a.adapter_safetensors->size(), 2u);
        EXPECT_EQ((*a.adapter_safetensors)[1].first, "adapter_2");
        EXPECT_EQ(pv_testing::read_text((*a.adapter_safetensors)[1].second), "a2");
        EXPECT_EQ(a.classifier_path.has_value(), c.files.count("xlora_classifier.safetensors") == 1);
        const bool has_config = c.files.count("xlora_config.json") || c.files.count("b_xlora_config.json");
        ASSERT_EQ(a.xlora_config.has_value(), has_config);
        if (has_config) {
            EXPECT_EQ(a.xlora_config->hidden_size, 64u);
            EXPECT_FALSE(a.xlora_config->top_k_lora);
            EXPECT_EQ(a.xlora_config->xlora_size, 1u);
            EXPECT_TRUE(a.xlora_config->enable_softmax);
        }
        EXPECT_EQ(a.lora_preload_adapter_info.has_value(), c.ordering.preload_adapters.has_value());
        if (a.lora_preload_adapter_info) {
            const auto& [weights, config] = a.lora_preload_adapter_info->at("extra");
            EXPECT_EQ(pv_testing::read_text(weights), "e");
            EXPECT_EQ(config.r, 8u);
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::pipeline::paths
