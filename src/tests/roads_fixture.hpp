#pragma once
// Fake image and enhancer roads for the generation and prompt-enhancer
// tests: scripted chat answers and images, counted builds, and an empty
// enhancer slot with no unload wait at the start of each test.

#include "src/command/generate.hpp"
#include "src/command/prompt_enhancer.hpp"
#include "src/tests/fixture.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

namespace app_testing {

using namespace app_lib::command;

struct FakeChat : EnhancerModel {
    std::function<std::variant<ChatAnswer, InferenceError>(const ChatRequest&)> answer;
    std::mutex mutex;
    std::vector<ChatRequest> requests;
    std::variant<ChatAnswer, InferenceError> send_chat(const ChatRequest& r) override {
        {
            std::lock_guard lock(mutex);
            requests.push_back(r);
        }
        return answer(r);
    }
};

struct FakeImage : ImageModel {
    std::function<std::variant<ImageAnswer, InferenceError>(const ImageRequest&)> answer;
    std::variant<ImageAnswer, InferenceError> generate_image(const ImageRequest& r) override { return answer(r); }
};

inline ChatAnswer chat_text(std::string text) { return ChatAnswer{{std::move(text)}}; }

// Writes a tiny file at the target and answers its path, as the engine does.
inline std::variant<ImageAnswer, InferenceError> write_image(const ImageRequest& r) {
    std::ofstream(r.target) << "png";
    return ImageAnswer{{r.target.string()}};
}

struct Roads {
    std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
    std::shared_ptr<FakeImage> image = std::make_shared<FakeImage>();
    std::atomic<int> enhancer_builds{0}, image_builds{0};
    std::function<void(const PresetBuild&)> on_enhancer_build = [](const PresetBuild&) {};
    std::function<void(const FluxBuild&)> on_image_build = [](const FluxBuild&) {};
    std::vector<PresetBuild> presets_built;

    shell::AppHandle app_;
    explicit Roads(const shell::AppHandle& app) : app_(app) {
        set_unload_wait(std::chrono::milliseconds(0));
        drop_prompt_enhancer(app);
        chat->answer = [](const ChatRequest&) { return chat_text("a vivid painted storm over the volcano at dusk"); };
        image->answer = write_image;
        install_enhancer_builder([this](const PresetBuild& b) -> ModelHandle {
            ++enhancer_builds;
            presets_built.push_back(b);
            on_enhancer_build(b);
            return chat;
        });
        install_image_builder([this](const FluxBuild& b) -> std::shared_ptr<ImageModel> {
            ++image_builds;
            on_image_build(b);
            return image;
        });
    }
    ~Roads() {
        set_unload_wait(std::chrono::milliseconds(0));
        drop_prompt_enhancer(app_);
        install_enhancer_builder({});
        install_image_builder({});
        set_unload_wait(std::chrono::milliseconds(5000));
        is_generating().store(false);
    }
};

// The events of one name, their payloads in order.
inline std::vector<std::string> events(const shell::AppHandle& app, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : app.recorded_events())
        if (e.event == name) out.push_back(e.payload);
    return out;
}

// The messages of one target, in order.
inline std::vector<std::string> log_lines(const logging::Capture& log, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.target == target) out.push_back(e.message);
    return out;
}

// Makes the store file's saves fail: a folder takes the file's place.
inline void break_store_file(const shell::AppHandle& app, std::string_view name) {
    const auto path = app.store(name)->path();
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "blocked");
}

}  // namespace app_testing
