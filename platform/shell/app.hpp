#pragma once
// The desktop shell: an application with windows showing web views, plugins,
// named commands from the page and events to it. The same application runs
// headless (no display, or --headless): no window is shown, events go to a
// recorder, and tests drive commands through `AppHandle::invoke`.
//
//     shell::Builder builder;
//     builder.plugin(shell::store_plugin()).plugin(shell::log_plugin(settings));
//     builder.setup([](shell::AppHandle& app) { ... });          // throws base::Error to fail
//     builder.invoke_handler([](shell::Invocation&& call) { ... return handled; });
//     shell::App app = builder.build(context, shell::run_options(argc, argv));
//     return app.run();

#include "platform/base/error.hpp"
#include "platform/base/unique_function.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/invocation.hpp"
#include "platform/shell/plugins.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class FsScope;
class Store;

namespace detail {
class AppCore;
struct WindowState;
}  // namespace detail

enum class RunMode {
    Auto,      // windowed when a display can be opened, else headless
    Windowed,  // fails to build without a display
    Headless,
};

struct RunOptions {
    std::vector<std::string> args;  // the program's arguments, its path first
    RunMode mode = RunMode::Auto;
    // Lets WebKitWebDriver drive the windows ("--automation").
    bool automation = false;
};

// Reads --headless and --automation; every argument stays in `args`.
RunOptions run_options(int argc, char** argv);

// An event as the headless recorder kept it.
struct RecordedEvent {
    std::string target;  // a window label, or "" for every window
    std::string event;
    std::string payload;  // JSON text
};

// A response of the application's own schemes.
struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Where a test call comes from (headless and windowed alike).
struct Caller {
    std::string window_label = "main";
    // The page's address; empty: the window's current page.
    std::string url;
};

class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowState> state);
    const std::string& label() const;
    std::string url() const;
    std::string title() const;
    bool is_maximized() const;
    std::pair<int, int> inner_size() const;
    // Closes the window from any thread (the main thread carries it out).
    void close() const;
    // Writes what the window shows on the screen as a PNG file; waits until the
    // page has painted. Throws base::Error in headless mode or on failure.
    void capture_png(const std::filesystem::path& file) const;

private:
    std::shared_ptr<detail::WindowState> state_;
};

class AppHandle;

class WindowBuilder {
public:
    WindowBuilder(AppHandle app, std::string label, std::string url);
    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(int width, int height);
    WindowBuilder& maximized(bool maximized);
    WindowBuilder& resizable(bool resizable);
    WindowBuilder& visible(bool visible);
    WindowBuilder& center(bool center);
    // Creates the window on the main thread and waits for it; callable from
    // any thread. Throws base::Error when the label is taken or malformed, or
    // the address is refused.
    Window build();

private:
    std::shared_ptr<detail::AppCore> core_;
    WindowConfig config_;
};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    const Context& context() const;
    bool headless() const;
    const std::vector<std::string>& args() const;

    // The application's folders, from the identifier ($XDG_DATA_HOME/<identifier>
    // and so on). PV_SHELL_DATA_DIR, when set, replaces the data folder and
    // holds the others ("config", "cache", "logs").
    std::filesystem::path app_data_dir() const;
    std::filesystem::path app_local_data_dir() const;
    std::filesystem::path app_config_dir() const;
    std::filesystem::path app_cache_dir() const;
    std::filesystem::path app_log_dir() const;

    // Events with a JSON payload, to every window or to one. A failure is
    // logged and returned as its reason; nothing is thrown.
    std::optional<std::string> emit(std::string_view event, std::string_view payload_json) const;
    std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                       std::string_view payload_json) const;

    WindowBuilder window_builder(std::string label, std::string url) const;
    std::optional<Window> window(std::string_view label) const;
    std::vector<Window> windows() const;

    // Opens (or finds) the store file `name` in the data folder; throws StoreError.
    std::shared_ptr<Store> store(std::string_view name) const;
    FsScope& fs_scope() const;
    Clipboard& clipboard() const;
    Opener& opener() const;
    // Null when the deep-link plugin is not registered.
    DeepLink* deep_link() const;
    std::vector<std::string> plugin_identifiers() const;
    // Registers a plugin with the running application; throws base::Error.
    void add_plugin(Plugin plugin) const;

    // Runs `f` on the main thread (at once when called there).
    void run_on_main(base::UniqueFunction<void()> f) const;
    // Ends the event loop; `App::run` returns `code`.
    void exit(int code = 0) const;

    // Delivers a call as the page of a window would and waits for its answer.
    Answer invoke(const Caller& caller, std::string_view command, std::string_view payload_json = "{}") const;
    // The same with a raw byte payload in place of an argument object.
    Answer invoke_bytes(const Caller& caller, std::string_view command, std::string_view bytes) const;
    // Serves an address of the application's origin (`app://localhost/...`,
    // from the asset table, unknown paths falling back to "/index.html") or
    // of the local-file protocol (`asset://localhost/<encoded path>`, within
    // the file-system scope), as the web view gets it for the page at
    // `from_page` (the application's own page when empty).
    Response fetch(std::string_view url, std::string_view from_page = {}) const;
    // Every event emitted so far (headless mode).
    std::vector<RecordedEvent> recorded_events() const;

    const std::shared_ptr<detail::AppCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<void(AppHandle& app)>;
// Answers whether it handled the call; a handler that takes the call moves it
// (into a task for an asynchronous command). Runs on the delivering thread.
using InvokeHandler = std::function<bool(Invocation&& call)>;

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    // Stops listeners and saves pending store changes.
    ~App();

    AppHandle handle() const;
    // Creates the configured windows, calls the setup hook, then runs the
    // event loop until `exit` or the last window closes. A failing setup
    // writes "Failed to setup app: " and the error to standard error and
    // answers 101.
    int run();
    // The start of `run` without the loop (tests): windows, then the setup
    // hook. Throws base::Error with "error encountered during setup hook: ...".
    void start();

private:
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    std::vector<std::string> plugin_identifiers() const;
    // Initialises the plugins; throws base::Error (no display for a windowed
    // run, an invalid context).
    App build(Context context, RunOptions options = {});

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    InvokeHandler handler_;
};

}  // namespace shell
