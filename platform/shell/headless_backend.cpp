// The back-end without a display: windows are records, events go to the
// core's recorder, the clipboard lives in memory.

#include "platform/shell/detail/core.hpp"

#include <condition_variable>

namespace shell::detail {

namespace {

class MemoryClipboard final : public Clipboard {
public:
    void write_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        text_ = text;
        image_.reset();
    }
    std::optional<std::string> read_text() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void write_html(const std::string& html, const std::string& alt_text) override {
        std::lock_guard lock(mutex_);
        html_ = html;
        text_ = alt_text.empty() ? html : alt_text;
        image_.reset();
    }
    void write_image(const Image& image) override {
        std::lock_guard lock(mutex_);
        image_ = image;
        text_.reset();
    }
    std::optional<Image> read_image() override {
        std::lock_guard lock(mutex_);
        return image_;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        text_.reset();
        html_.reset();
        image_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_, html_;
    std::optional<Image> image_;
};

class HeadlessBackend final : public Backend {
public:
    bool headless() const override { return true; }
    void prepare(AppCore&) override {}
    void create_window(const std::shared_ptr<WindowState>&, const WindowConfig&) override {}
    void close_window(const std::shared_ptr<WindowState>& window) override {
        if (auto app = window->app.lock()) app->window_closed(window);
    }
    void toggle_maximize(const std::shared_ptr<WindowState>& window) override {
        std::lock_guard lock(window->mutex);
        window->maximized = !window->maximized;
    }
    void deliver_event(const std::shared_ptr<WindowState>&, std::string_view, std::string_view) override {}
    // Every thread counts as the main thread: work runs where it is asked for.
    void post(base::UniqueFunction<void()> f) override { f(); }
    bool on_main_thread() const override { return true; }
    int run_loop() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quit_; });
        return code_;
    }
    void quit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
            quit_ = true;
            code_ = code;
        }
        cv_.notify_all();
    }
    void capture_png(const std::shared_ptr<WindowState>& window, const std::filesystem::path&) override {
        base::fail("window {} shows nothing in headless mode", window->label);
    }
    Clipboard& clipboard() override { return clipboard_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    int code_ = 0;
    MemoryClipboard clipboard_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace shell::detail
