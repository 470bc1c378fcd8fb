#include "platform/json/json.hpp"
#include "src/setup/stores.hpp"
#include "src/tests/roads_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace app_testing;
using app_lib::setup::kEnhancedPromptsStore;

constexpr std::string_view kTarget = "app_lib::command::prompt_enhancer";

std::string text_of(const shell::Answer& a) { return json::parse(a.json).as_string(); }

TEST(PromptEnhancerText, WordLimitTrimAndElapsed) {
    std::string words36, words35_lines;
    for (int i = 0; i < 36; ++i) words36 += (i ? "  " : "") + std::string("w") + std::to_string(i);
    for (int i = 0; i < 35; ++i) words35_lines += (i ? "\n " : "") + std::string("w") + std::to_string(i);
    std::string first35;
    for (int i = 0; i < 35; ++i) first35 += (i ? " " : "") + std::string("w") + std::to_string(i);
    const std::pair<std::string, std::string> limits[] = {
        {words36, first35}, {words35_lines, words35_lines}, {"", ""}, {"\"quoted\"", "\"quoted\""},
    };
    for (const auto& [in, out] : limits) EXPECT_EQ(limit_words(in, 35), out);

    using namespace std::chrono;
    const std::pair<double, const char*> elapsed[] = {{4.24, "4.2s"}, {59.96, "60.0s"}, {61.24, "1m 1.2s"},
                                                     {125.0, "2m 5.0s"}, {60.0, "1m 0.0s"}, {12.34, "12.3s"},
                                                     {75.5, "1m 15.5s"}};
    for (const auto& [s, text] : elapsed)
        EXPECT_EQ(format_elapsed(duration_cast<nanoseconds>(duration<double>(s))), text) << s;
}

TEST(PromptEnhancer, CleansTheAnswerAndFallsBackToTheSeed) {
    Sandbox box;
    StartedApp t;
    Roads roads(t.handle);
    std::string seed40;
    for (int i = 0; i < 40; ++i) seed40 += (i ? " " : "") + std::string("s") + std::to_string(i);
    std::string seed35;
    for (int i = 0; i < 35; ++i) seed35 += (i ? " " : "") + std::string("s") + std::to_string(i);
    struct Case {
        std::string seed, answer, enhanced;
    } cases[] = {
        {"123456789", "1234567890123", "123456789"},            // 13 bytes: too short
        {"123456789", "12345678901234", "12345678901234"},      // 14 bytes: used
        {"123456789", "\u00a0\u3000  abcdefghijklmnop \u3000", "abcdefghijklmnop"},
        {"123456789", "\u200babcdefghijklmnop", "\u200babcdefghijklmnop"},  // zero-width space stays
        {"123456789", "   \n ", "123456789"},
        {seed40, "short", seed35},
        {"seed", "\"A quoted answer of some length\"", "\"A quoted answer of some length\""},
    };
    for (const auto& c : cases) {
        roads.chat->answer = [&](const ChatRequest&) { return chat_text(c.answer); };
        auto result = run_prompt_enhancement(t.handle, c.seed);
        ASSERT_TRUE(std::holds_alternative<EnhancedPrompt>(result)) << c.answer;
        EXPECT_EQ(std::get<EnhancedPrompt>(result).enhanced_prompt, c.enhanced) << c.answer;
        EXPECT_EQ(std::get<EnhancedPrompt>(result).seed_prompt, c.seed);
    }
    // Built once, lazily; the request is the fixed one.
    EXPECT_EQ(roads.enhancer_builds.load(), 1);
    const ChatRequest& r = roads.chat->requests.back();
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, "system");
    EXPECT_EQ(r.messages[0].content, kEnhancerSystemPrompt);
    EXPECT_EQ(r.messages[1].role, "user");
    EXPECT_EQ(r.temperature, 0.9);
    EXPECT_EQ(r.top_k, 1u);
    EXPECT_EQ(r.top_p, 0.95);
    EXPECT_EQ(r.max_tokens, 80u);
    EXPECT_EQ(r.n_choices, 1u);
}

TEST(PromptEnhancer, LazyLoadEventsAndFailures) {
    Sandbox box;
    StartedApp t;
    {
        Roads roads(t.handle);
        roads.on_enhancer_build = [](const PresetBuild&) { base::fail("no such repository"); };
        auto answer = t.invoke("enhance_prompt", R"({"seedPrompt":"a cat"})");
        const std::string message = "Failed to lazy-load enhancer model: Failed to build Qwen 2.5 3B model: no such repository";
        EXPECT_EQ(text_of(answer), message);
        EXPECT_EQ(events(t.handle, "prompt_enhancer_status_changed"),
                  (std::vector<std::string>{R"({"status":"loading","model_name":"Qwen 2.5 3B","error":null})",
                                            R"({"status":"error","model_name":"Qwen 2.5 3B","error":)" + json::quote(message) + "}"}));
        EXPECT_EQ(t.invoke("get_prompt_enhancer_status").json, R"({"status":"unloaded","model_name":null,"approx_memory":null})");
    }
    Roads roads(t.handle);
    const auto before = events(t.handle, "prompt_enhancer_status_changed").size();
    auto first = t.invoke("enhance_prompt_for_song", R"({"songTitle":"Song","style":"ukiyo-e"})");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(json::parse(first.json).find("seed_prompt")->as_string(), "Song, ukiyo-e");
    auto all = events(t.handle, "prompt_enhancer_status_changed");
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              (std::vector<std::string>{R"({"status":"loading","model_name":"Qwen 2.5 3B","error":null})",
                                        R"({"status":"ready","model_name":"Qwen 2.5 3B","error":null})"}));
    EXPECT_EQ(roads.presets_built.back().model_id, "/Qwen2.5-3B-Instruct-GGUF");  // no owner setting here
    EXPECT_EQ(roads.presets_built.back().gguf_files, std::vector<std::string>{"Qwen2.5-3B-Instruct-Q4_K_M.gguf"});
    EXPECT_TRUE(roads.presets_built.back().engine_logging);
    // Loaded: no further events, and a spaces-only style is a style.
    t.invoke("enhance_prompt_for_song", R"({"songTitle":"Song","style":"  "})");
    EXPECT_EQ(events(t.handle, "prompt_enhancer_status_changed").size(), all.size());
    EXPECT_EQ(roads.chat->requests.back().messages[1].content, "Song,   ");

    using K = InferenceError::Kind;
    const std::pair<InferenceError, std::string> failures[] = {
        {{K::Channel, "channel closed"}, "Enhancement inference failed: channel error: channel closed"},
        {{K::Transparent, "Couldn't get read lock on engines!"}, "Enhancement inference failed: Couldn't get read lock on engines!"},
        {{K::UnexpectedResponseType, "Done"}, "Enhancement inference failed: unexpected response type: expected Done"},
        {{K::Model, "boom"}, "Enhancement inference failed: model error: boom"},
    };
    for (const auto& [error, text] : failures) {
        roads.chat->answer = [&](const ChatRequest&) { return error; };
        EXPECT_EQ(text_of(t.invoke("enhance_prompt", R"({"seedPrompt":"x"})")), text);
    }
}

TEST(PromptEnhancer, LoadUnloadStatusAndList) {
    Sandbox box;
    StartedApp t;
    Roads roads(t.handle);
    set_unload_wait(std::chrono::milliseconds(300));
    EXPECT_EQ(text_of(t.invoke("unload_prompt_enhancer")), "No model was loaded.");
    EXPECT_TRUE(events(t.handle, "prompt_enhancer_status_changed").empty());

    auto loaded = t.invoke("load_prompt_enhancer", "{}");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(text_of(loaded).rfind("Model Qwen 2.5 3B loaded in ", 0), 0u);
    ASSERT_TRUE(t.invoke("load_prompt_enhancer", R"({"preset":"phi35_mini"})").ok);
    EXPECT_TRUE(roads.presets_built.back().isq_q4k);
    EXPECT_EQ(roads.presets_built.back().kind, BuilderKind::Text);
    EXPECT_EQ(t.invoke("get_prompt_enhancer_status").json,
              R"x({"status":"ready","model_name":"Phi-3.5-mini","approx_memory":"~2.8 GB (Q4K)"})x");
    roads.on_enhancer_build = [](const PresetBuild&) { base::fail("disk full"); };
    auto failed = t.invoke("load_prompt_enhancer", R"({"preset":"gemma_e4b"})");
    EXPECT_EQ(text_of(failed), "Failed to load enhancer model: Failed to build Gemma 3n E4B model: disk full");
    EXPECT_EQ(json::parse(t.invoke("get_prompt_enhancer_status").json).find("model_name")->as_string(), "Phi-3.5-mini");

    // The unload answers after its wait; the slot is empty at once.
    shell::Answer unloaded;
    std::thread u([&] { unloaded = t.invoke("unload_prompt_enhancer"); });
    ASSERT_TRUE(pv_testing::eventually([&] {
        return t.invoke("get_prompt_enhancer_status").json == R"({"status":"unloaded","model_name":null,"approx_memory":null})";
    }));
    u.join();
    EXPECT_EQ(text_of(unloaded), "Model Phi-3.5-mini unloaded.");
    EXPECT_EQ(events(t.handle, "prompt_enhancer_status_changed").back(), R"({"status":"unloaded","model_name":null,"error":null})");

    const std::string list = t.invoke("list_enhancer_models").json;
    EXPECT_EQ(list.rfind(R"x([{"id":"gemma_e2b","name":"Gemma 3n E2B","model_id":"google/gemma-3n-E2B-it","approx_memory":"~1.5 GB (Q4K)","is_default":false},)x", 0), 0u);
    const auto rows = json::parse(list).as_array();
    ASSERT_EQ(rows.size(), 5u);
    const char* ids[] = {"gemma_e2b", "gemma_e4b", "phi35_mini", "qwen25_3b", "qwen25_1_5b"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].find("id")->as_string(), ids[i]);
        EXPECT_EQ(rows[i].find("is_default")->as_bool(), i == 3);
    }
}

TEST(PromptEnhancer, BuildReportsProbesAndKeepsPlantedLinks) {
    Sandbox box;
    StartedApp t;
    Roads roads(t.handle);
    // A link planted under the probe's fixed name must not truncate its target.
    const auto victim = box.root() / "victim.txt";
    pv_testing::write_text(victim, "precious");
    std::filesystem::create_symlink(victim, box.tmp() / ".build_model_tmp_probe");
    pv_testing::LogCapture log;
    auto built = build_model(EnhancerPreset::GemmaE2b);
    ASSERT_TRUE(std::holds_alternative<ModelHandle>(built));
    EXPECT_EQ(pv_testing::read_text(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(box.tmp() / ".build_model_tmp_probe"));
    const auto lines = log_lines(log, kTarget);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("build_model: HF_HOME=" + std::string(std::getenv("HF_HOME")) + ", TMPDIR=" + box.tmp().string(), 0), 0u);
    EXPECT_TRUE(log.contains("build_model: temp_dir is writable at " + box.tmp().string()));
    EXPECT_TRUE(log.contains("build_model: HF hub cache is writable at "));
    EXPECT_TRUE(log.contains("Cache state after cleanup/repair:"));
    EXPECT_EQ(log_lines(log, "velto::inference::token"),
              std::vector<std::string>{"Using build-time HF_TOKEN for Hugging Face authentication."});
    EXPECT_TRUE(roads.presets_built.back().isq_q4k);
    EXPECT_EQ(roads.presets_built.back().kind, BuilderKind::Multimodal);

    // No hub folder: the probe fails and the build goes on.
    ScopedEnv env;
    env.set("HF_HOME", (box.root() / "nowhere").string());
    pv_testing::LogCapture log2;
    EXPECT_TRUE(std::holds_alternative<ModelHandle>(build_model(EnhancerPreset::GemmaE4b)));
    EXPECT_TRUE(log2.contains("build_model: HF hub cache is NOT writable at " + (box.root() / "nowhere" / "hub").string() + ": "));
}

TEST(CachedPrompts, KeysValuesAndFailures) {
    Sandbox box;
    StartedApp t;
    auto store = t.handle.store(kEnhancedPromptsStore);
    EXPECT_EQ(t.invoke("save_cached_prompt", R"({"songProviderId":7,"prompt":"  seven  "})").json, "null");
    EXPECT_EQ(t.invoke("save_cached_prompt", R"({"songProviderId":-7,"prompt":"minus"})").json, "null");
    EXPECT_EQ(t.invoke("save_cached_prompt", R"({"songProviderId":8,"prompt":""})").json, "null");
    store->set("prompt:9", "12");
    store->set("prompt:10", R"({"a":1})");
    const std::pair<const char*, const char*> reads[] = {
        {"7", R"("  seven  ")"}, {"-7", R"("minus")"}, {"8", "null"}, {"9", "null"}, {"10", "null"}, {"11", "null"}};
    for (const auto& [id, answer] : reads)
        EXPECT_EQ(t.invoke("get_cached_prompt", std::string(R"({"songProviderId":)") + id + "}").json, answer) << id;
    EXPECT_EQ(store->get("prompt:-7"), R"("minus")");
    EXPECT_FALSE(t.invoke("get_cached_prompt", R"({"songProviderId":1.5})").ok);
    EXPECT_EQ(t.invoke("clear_cached_prompt", R"({"songProviderId":7})").json, "null");
    EXPECT_EQ(t.invoke("clear_cached_prompt", R"({"songProviderId":12345})").json, "null");
    EXPECT_EQ(t.invoke("get_cached_prompt", R"({"songProviderId":7})").json, "null");
    break_store_file(t.handle, kEnhancedPromptsStore);
    EXPECT_EQ(text_of(t.invoke("save_cached_prompt", R"({"songProviderId":1,"prompt":"x"})")).rfind("Failed to persist enhanced-prompts store: ", 0), 0u);
}

}  // namespace
