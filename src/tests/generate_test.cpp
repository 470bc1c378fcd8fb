#include "platform/json/json.hpp"
#include "src/command/artworks.hpp"
#include "src/setup/stores.hpp"
#include "src/tests/roads_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using namespace app_testing;
using app_lib::setup::kArtworksStore;
using app_lib::setup::kEnhancedPromptsStore;
using app_lib::setup::kGenerationStore;

constexpr std::string_view kTarget = "app_lib::command::generate";
const std::string kNoPrompt = "No prompt, no cached prompt, and no song title provided — cannot generate.";

std::string stored(const shell::AppHandle& app, std::string_view key) {
    return app.store(kGenerationStore)->get(key).value_or("<absent>");
}

std::string json_text(const std::string& answer) { return json::parse(answer).as_string(); }

TEST(Generate, ResolvesThePromptAndRecordsEachState) {
    struct Case {
        std::string what;
        std::string args;
        std::optional<std::string> cached;        // cached prompt of song 42
        bool enhancer_fails = false, image_fails = false, cache_write_fails = false, gallery_fails = false;
        // Expected:
        bool ok;
        std::string answer_or_prompt;             // the error text, or the resolved prompt
        int enhancer_builds;
        std::vector<std::string> statuses;        // generation events in order
    };
    const std::string enhanced = "a vivid painted storm over the volcano at dusk";
    const Case cases[] = {
        {"explicit prompt", R"({"prompt":"red sky","songProviderId":42})", "cached one", false, false, false, false,
         true, "red sky", 0, {"generating", "completed"}},
        {"spaces are a prompt", R"({"prompt":"   "})", std::nullopt, false, false, false, false, true, "   ", 0,
         {"generating", "completed"}},
        {"empty prompt, cached", R"({"prompt":"","songProviderId":42,"songTitle":"Song"})", "cached one", false,
         false, false, false, true, "cached one", 0, {"generating", "completed"}},
        {"enhanced title", R"({"songProviderId":42,"songTitle":"Song","style":""})", std::nullopt, false, false,
         false, false, true, enhanced, 1, {"generating", "completed"}},
        {"no prompt at all", R"({"songProviderId":42})", std::nullopt, false, false, false, false, false, kNoPrompt,
         0, {}},
        {"enhancement fails", R"({"songTitle":"Song"})", std::nullopt, true, false, false, false, false,
         "Prompt enhancement failed: Failed to lazy-load enhancer model: Failed to build Qwen 2.5 3B model: offline",
         1, {}},
        {"image run fails", R"({"prompt":"red sky","songProviderId":42})", std::nullopt, false, true, false, false,
         false, "channel error: channel closed unexpectedly", 0, {"generating", "error"}},
        {"caching fails", R"({"songProviderId":42,"songTitle":"Song"})", std::nullopt, false, false, true, false,
         true, enhanced, 1, {"generating", "completed"}},
        {"gallery fails", R"({"prompt":"red sky"})", std::nullopt, false, false, false, true, true, "red sky", 0,
         {"generating", "completed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        StartedApp t;
        Roads roads(t.handle);
        if (c.cached) ASSERT_FALSE(store_cached_prompt(t.handle, 42, *c.cached));
        if (c.enhancer_fails) roads.on_enhancer_build = [](const PresetBuild&) { base::fail("offline"); };
        if (c.image_fails)
            roads.image->answer = [](const ImageRequest&) {
                return InferenceError{InferenceError::Kind::Channel, "channel closed unexpectedly"};
            };
        if (c.cache_write_fails) break_store_file(t.handle, kEnhancedPromptsStore);
        if (c.gallery_fails) break_store_file(t.handle, kArtworksStore);
        const std::string before = stored(t.handle, "generation_status");
        pv_testing::LogCapture log;

        auto answer = t.invoke("generate", c.args);
        EXPECT_FALSE(is_generating().load());
        EXPECT_EQ(answer.ok, c.ok) << answer.json;
        EXPECT_EQ(roads.enhancer_builds.load(), c.enhancer_builds);
        std::vector<std::string> statuses;
        for (const auto& e : events(t.handle, "generation_status_changed"))
            statuses.push_back(json::parse(e).find("status")->as_string());
        EXPECT_EQ(statuses, c.statuses);
        const auto lines = log_lines(log, kTarget);
        if (!c.ok) {
            EXPECT_EQ(json_text(answer.json), c.answer_or_prompt);
            if (c.statuses.empty()) {
                EXPECT_EQ(stored(t.handle, "generation_status"), before);  // nothing saved
                EXPECT_EQ(lines.back(), "Prompt resolution failed: " + c.answer_or_prompt);
            } else {
                EXPECT_EQ(stored(t.handle, "generation_status"), R"("error")");
                EXPECT_EQ(stored(t.handle, "generation_error"), json::quote(c.answer_or_prompt));
                EXPECT_EQ(lines.back(), "Generation failed: " + c.answer_or_prompt);
            }
            EXPECT_EQ(roads.image_builds.load(), c.statuses.empty() ? 0 : 1);
            continue;
        }
        // Success: one path in the answer, the record and the gallery.
        const std::string path = json_text(answer.json);
        const auto images = t.handle.app_data_dir() / "images";
        EXPECT_TRUE(std::regex_match(
            path, std::regex(images.string() + "/image-generation-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
            << path;
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(stored(t.handle, "generation_status"), R"("completed")");
        EXPECT_EQ(stored(t.handle, "generation_image_url"), json::quote(path));
        EXPECT_EQ(stored(t.handle, "generation_prompt"), json::quote(c.answer_or_prompt));
        EXPECT_EQ(stored(t.handle, "generation_error"), R"("")");
        const auto gallery = open_artworks_store(t.handle).artworks;
        if (c.gallery_fails) {
            EXPECT_EQ(lines.back().rfind("Failed to save artwork to local store: Failed to save artworks store: ", 0), 0u);
        } else {
            ASSERT_EQ(gallery.size(), 1u);
            EXPECT_EQ(gallery[0].image_url, "file:" + path);
            EXPECT_EQ(gallery[0].prompt, c.answer_or_prompt);
            EXPECT_EQ(gallery[0].artwork_kind, "cover_art");
            EXPECT_EQ(gallery[0].artworkable_type, "SongProvider");
            EXPECT_EQ(gallery[0].created, "just now");
            EXPECT_EQ(gallery[0].created_at, gallery[0].updated_at);
        }
        if (c.enhancer_builds) {
            // The enhanced prompt is cached before the enhancer is dropped.
            auto at = [&](std::string_view prefix) {
                const auto all = log.entries();
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (all[i].message.rfind(prefix, 0) == 0) return static_cast<long>(i);
                return -1L;
            };
            const long cached = at(c.cache_write_fails ? "Failed to cache enhanced prompt for song_provider_id=42: "
                                                       : "Cached enhanced prompt for song_provider_id=42");
            EXPECT_GE(cached, 0);
            EXPECT_LT(cached, at("Dropping prompt enhancer model Qwen 2.5 3B"));
            EXPECT_EQ(roads.chat->requests.back().messages[1].content, "Song");  // an empty style is no style
            const bool empty_style = c.args.find(R"("style":"")") != std::string::npos;
            EXPECT_TRUE(log.contains(std::string(R"(Enhancing prompt from song title: "Song" (style: )") +
                                     (empty_style ? R"(Some(""))" : "None)")));
            EXPECT_EQ(events(t.handle, "prompt_enhancer_status_changed").back(),
                      R"({"status":"unloaded","model_name":null,"error":null})");
        } else {
            EXPECT_TRUE(events(t.handle, "prompt_enhancer_status_changed").empty());
        }
    }
}

TEST(Generate, OnlyOneOfTwoCallsRuns) {
    Sandbox box;
    StartedApp t;
    Roads roads(t.handle);
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> building{false};
    roads.on_image_build = [&](const FluxBuild&) {
        building = true;
        std::lock_guard wait(gate);
    };
    shell::Answer first, second;
    std::thread a([&] { first = t.invoke("generate", R"({"prompt":"one"})"); });
    ASSERT_TRUE(pv_testing::eventually([&] { return building.load(); }));
    second = t.invoke("generate", R"({"prompt":"two"})");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.json, R"("A generation is already in progress. Please wait for it to finish.")");
    // Even a cleared record (or a record that never said generating) lets no second one in.
    t.invoke("clear_generation");
    EXPECT_EQ(t.invoke("generate", R"({"prompt":"three"})").json, second.json);
    hold.unlock();
    a.join();
    EXPECT_TRUE(first.ok) << first.json;
    EXPECT_EQ(roads.image_builds.load(), 1);
    EXPECT_FALSE(is_generating().load());
    EXPECT_EQ(open_artworks_store(t.handle).artworks.size(), 1u);
}

TEST(Generate, FluxRunFailuresAndItsSettings) {
    Sandbox box;
    StartedApp t;
    struct Case {
        std::string what;
        std::function<void(Roads&)> arrange;
        std::string text;
    } cases[] = {
        {"build fails", [](Roads& r) { r.on_image_build = [](const FluxBuild&) { base::fail("weights missing"); }; },
         "weights missing"},
        {"no location", [](Roads& r) { r.image->answer = [](const ImageRequest&) { return ImageAnswer{{std::nullopt}}; }; },
         "No image URL in response"},
        {"no image", [](Roads& r) { r.image->answer = [](const ImageRequest&) { return ImageAnswer{}; }; },
         "No image URL in response"},
        {"other answer", [](Roads& r) {
             r.image->answer = [](const ImageRequest&) {
                 return InferenceError{InferenceError::Kind::UnexpectedResponseType, "ImageGeneration"};
             };
         }, "unexpected response type: expected ImageGeneration"},
        {"engine handle", [](Roads& r) {
             r.image->answer = [](const ImageRequest&) {
                 return InferenceError{InferenceError::Kind::Transparent, "Couldn't get read lock on engines!"};
             };
         }, "Couldn't get read lock on engines!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Roads roads(t.handle);
        c.arrange(roads);
        auto result = generate_flux_image(t.handle, "p");
        ASSERT_TRUE(std::holds_alternative<ErrorText>(result));
        EXPECT_EQ(std::get<ErrorText>(result).text, c.text);
    }
    Roads roads(t.handle);
    FluxBuild seen{};
    ImageRequest asked;
    roads.on_image_build = [&](const FluxBuild& b) { seen = b; };
    roads.image->answer = [&](const ImageRequest& r) { asked = r; return write_image(r); };
    pv_testing::LogCapture log;
    auto ok = generate_flux_image(t.handle, "p");
    ASSERT_TRUE(std::holds_alternative<std::string>(ok));
    EXPECT_EQ(seen.model_id, "black-forest-labs/FLUX.1-schnell");
    EXPECT_EQ(seen.loader_kind, 1);
    EXPECT_EQ(asked.height, 552u);
    EXPECT_EQ(asked.width, 552u);
    EXPECT_EQ(asked.target.parent_path(), t.handle.app_data_dir() / "images");
    EXPECT_EQ(roads.image.use_count(), 1);  // the run released the model
    EXPECT_TRUE(log.contains("Using build-time HF_TOKEN for Hugging Face authentication."));
    EXPECT_TRUE(log.contains("run_generation: cache state after cleanup/repair:"));
    EXPECT_TRUE(log.contains("diagnose_hf_cache(black-forest-labs/FLUX.1-schnell): "));
}

TEST(GenerationState, StoreEncodingAndTheStaleRule) {
    Sandbox box;
    StartedApp t;
    const std::string idle = R"({"status":"idle","prompt":null,"song_provider_id":null,"image_url":null,"error":null,"started_at":null})";
    EXPECT_EQ(t.invoke("get_generation_status").json, idle);
    EXPECT_TRUE(events(t.handle, "generation_status_changed").empty());

    auto store = t.handle.store(kGenerationStore);
    struct Stored {
        std::string status, prompt, id;
        std::string answer;
    } cases[] = {
        {R"("Completed")", R"("p")", "-1", R"({"status":"idle","prompt":"p","song_provider_id":null,"image_url":null,"error":null,"started_at":"t"})"},
        {R"("completed")", R"("")", "1.5", R"({"status":"completed","prompt":null,"song_provider_id":null,"image_url":null,"error":null,"started_at":"t"})"},
        {R"("error")", "7", "9223372036854775807", R"({"status":"error","prompt":null,"song_provider_id":9223372036854775807,"image_url":null,"error":null,"started_at":"t"})"},
    };
    for (const auto& c : cases) {
        store->set("generation_status", c.status);
        store->set("generation_prompt", c.prompt);
        store->set("generation_song_provider_id", c.id);
        store->set("generation_image_url", R"("")");
        store->set("generation_error", R"("")");
        store->set("generation_started_at", R"("t")");
        EXPECT_EQ(t.invoke("get_generation_status").json, c.answer) << c.status;
    }

    // A record left at generating by an earlier run.
    store->set("generation_status", R"("generating")");
    store->set("generation_prompt", R"("p")");
    store->set("generation_song_provider_id", "42");
    store->set("generation_image_url", R"("/x.png")");
    const std::string stale = R"({"status":"error","prompt":"p","song_provider_id":42,"image_url":null,"error":"Generation was interrupted unexpectedly.","started_at":"t"})";
    {
        pv_testing::LogCapture log;
        EXPECT_EQ(t.invoke("get_generation_status").json, stale);
        EXPECT_EQ(events(t.handle, "generation_status_changed"), std::vector<std::string>{stale});
        EXPECT_EQ(log_lines(log, kTarget), std::vector<std::string>{"Stale generation status detected — resetting to error."});
        EXPECT_EQ(t.invoke("get_generation_status").json, stale);
        EXPECT_EQ(log_lines(log, kTarget).size(), 1u);
    }
    // While the flag is held the record is left alone.
    store->set("generation_status", R"("generating")");
    is_generating().store(true);
    EXPECT_EQ(json::parse(t.invoke("get_generation_status").json).find("status")->as_string(), "generating");
    is_generating().store(false);

    EXPECT_EQ(t.invoke("clear_generation").json, "null");
    EXPECT_EQ(events(t.handle, "generation_status_changed").back(), idle);
    EXPECT_EQ(stored(t.handle, "generation_status"), R"("idle")");
    EXPECT_EQ(stored(t.handle, "generation_song_provider_id"), "-1");
    EXPECT_EQ(stored(t.handle, "generation_started_at"), R"("")");
    EXPECT_TRUE(std::filesystem::exists(store->path()));
}

TEST(GenerationState, TimeTextAndErrorTexts) {
    const std::pair<std::int64_t, const char*> times[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1714555800123000000, "2024-05-01T09:30:00.123+00:00"},
        {1714555800123456000, "2024-05-01T09:30:00.123456+00:00"},
        {1714555800123456789, "2024-05-01T09:30:00.123456789+00:00"},
        {1714555800000000001, "2024-05-01T09:30:00.000000001+00:00"},
    };
    for (const auto& [nanos, text] : times) EXPECT_EQ(store_time_text(nanos), text);
    using K = InferenceError::Kind;
    const std::pair<InferenceError, const char*> errors[] = {
        {{K::ModelLoadingFailed, "x"}, "model loading failed: x"}, {{K::Inference, "x"}, "inference error: x"},
        {{K::RequestValidation, "x"}, "request validation error: x"}, {{K::Model, "x"}, "model error: x"},
        {{K::Channel, "channel closed"}, "channel error: channel closed"}, {{K::Transparent, "x"}, "x"},
        {{K::Json, "x"}, "json error: x"}, {{K::UnexpectedResponseType, "Done"}, "unexpected response type: expected Done"},
    };
    for (const auto& [e, text] : errors) EXPECT_EQ(e.display(), text);
}

}  // namespace
