#pragma once
// Internals shared by the shell's sources: the application core, window
// records, the windowing back-end interface and the plugin base. No GTK here:
// the WebKit back-end lives in gtk_backend.cpp alone.

#include "platform/shell/app.hpp"
#include "platform/shell/scope.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace shell::detail {

struct Call {
    std::string command;
    std::string payload;  // JSON text of the arguments, or the raw bytes
    bool bytes = false;
    CallSource source;
    std::shared_ptr<AppCore> app;
    std::mutex mutex;
    base::UniqueFunction<void(Answer)> respond;  // empty once answered
};

struct WindowState {
    std::weak_ptr<AppCore> app;
    std::string label;

    mutable std::mutex mutex;
    std::string url;  // the page shown now
    std::string title;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool closed = false;
    // Events the page listens to, with the page's listener ids; cleared when
    // another page loads.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;

    void* native = nullptr;  // the back-end's window (main thread only)

    bool listens(std::string_view event) const {
        std::lock_guard lock(mutex);
        auto it = listeners.find(event);
        return it != listeners.end() && !it->second.empty();
    }
    std::string current_url() const {
        std::lock_guard lock(mutex);
        return url;
    }
};

// The windowing back-end: WebKitGTK, or the headless one that only records.
class Backend {
public:
    virtual ~Backend() = default;
    virtual bool headless() const = 0;
    // Main thread. Throws base::Error when the window cannot be made.
    virtual void create_window(const std::shared_ptr<WindowState>& window, const WindowConfig& config) = 0;
    virtual void close_window(const std::shared_ptr<WindowState>& window) = 0;
    virtual void toggle_maximize(const std::shared_ptr<WindowState>& window) = 0;
    // Main thread: hands an event to the page of `window`.
    virtual void deliver_event(const std::shared_ptr<WindowState>& window, std::string_view event,
                               std::string_view payload) = 0;
    virtual void post(base::UniqueFunction<void()> f) = 0;
    virtual bool on_main_thread() const = 0;
    virtual int run_loop() = 0;
    virtual void quit(int code) = 0;
    virtual void capture_png(const std::shared_ptr<WindowState>& window, const std::filesystem::path& file) = 0;
    virtual Clipboard& clipboard() = 0;
    // Main thread, before the first window: serve the application's schemes.
    virtual void prepare(AppCore& core) = 0;
};

std::unique_ptr<Backend> make_headless_backend();
// Null when no display can be opened.
std::unique_ptr<Backend> make_gtk_backend(bool automation);

// What the capability grants a call: nothing, everything, or arguments that
// match the patterns.
struct Grant {
    bool allowed = false;
    bool unscoped = false;
    std::vector<std::string> patterns;
};

class PluginImpl {
public:
    explicit PluginImpl(std::string identifier) : identifier_(std::move(identifier)) {}
    virtual ~PluginImpl() = default;
    const std::string& identifier() const { return identifier_; }
    // At build, or when added to a running application. Throws base::Error.
    virtual void initialize(AppCore&) {}
    // A page's "plugin:<identifier>|<operation>" call that the capability
    // allowed; false when there is no such operation.
    virtual bool handle(AppCore&, std::string_view operation, const Grant& grant, Invocation& call) {
        (void)operation;
        (void)grant;
        (void)call;
        return false;
    }
    // Script added to every page before its own scripts.
    virtual std::string page_script() const { return {}; }
    virtual void shutdown(AppCore&) {}

private:
    std::string identifier_;
};

class StorePluginImpl;

// The bridge object that every page gets before its own scripts.
std::string bridge_script(const Context& context);

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(Context context, RunOptions options, std::unique_ptr<Backend> backend);
    ~AppCore();

    const Context& context() const { return context_; }
    const RunOptions& options() const { return options_; }
    Backend& backend() { return *backend_; }
    bool headless() const { return backend_->headless(); }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Folders.
    std::filesystem::path data_dir() const;  // throws base::Error when unresolvable
    std::filesystem::path config_dir() const;
    std::filesystem::path cache_dir() const;
    std::filesystem::path log_dir() const;
    PathVariables path_variables() const;

    // Plugins.
    void add_plugin(Plugin plugin, bool initialize_now);
    void initialize_plugins();
    std::shared_ptr<PluginImpl> find_plugin(std::string_view identifier) const;
    std::vector<std::string> plugin_identifiers() const;
    std::string page_script() const;  // the bridge and every plugin's script
    template <typename T>
    std::shared_ptr<T> plugin_as(std::string_view identifier) const {
        return std::dynamic_pointer_cast<T>(find_plugin(identifier));
    }

    void set_setup(SetupHook hook) { setup_ = std::move(hook); }
    void set_handler(InvokeHandler handler) { handler_ = std::move(handler); }

    // Calls from pages.
    bool is_local_url(std::string_view url) const;
    std::string resolve_url(std::string_view url) const;  // relative → the own origin
    void deliver(CallSource source, std::string command, std::string payload, bool bytes,
                 base::UniqueFunction<void(Answer)> respond);
    Grant grant_for(const CallSource& source, std::string_view plugin, std::string_view operation) const;

    // The application's schemes, as the page at `page` asks for them: the
    // local-file protocol answers only the application's own pages.
    Response serve(std::string_view url, std::string_view page) const;

    // Events.
    std::optional<std::string> emit(std::optional<std::string_view> target, std::string_view event,
                                    std::string_view payload);
    std::vector<RecordedEvent> recorded_events() const;

    // Windows.
    Window build_window(const WindowConfig& config);
    std::shared_ptr<WindowState> find_window(std::string_view label) const;
    std::vector<std::shared_ptr<WindowState>> all_windows() const;
    void window_closed(const std::shared_ptr<WindowState>& window);  // main thread
    void close_window(const std::shared_ptr<WindowState>& window);

    void run_on_main(base::UniqueFunction<void()> f);
    // Runs `f` on the main thread and waits for it; rethrows what it threw.
    void run_on_main_and_wait(base::UniqueFunction<void()> f);

    void start();  // windows, then the setup hook
    int run();
    void exit(int code);
    void shutdown();

    FsScope& fs_scope() { return scope_; }
    Clipboard& clipboard() { return backend_->clipboard(); }

private:
    void handle_core(std::string_view plugin, std::string_view operation, const Grant& grant, Invocation& call);
    Context context_;
    RunOptions options_;
    std::unique_ptr<Backend> backend_;
    FsScope scope_;
    SetupHook setup_;
    InvokeHandler handler_;

    mutable std::mutex plugins_mutex_;
    std::vector<std::shared_ptr<PluginImpl>> plugins_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows_;
    bool had_window_ = false;

    mutable std::mutex events_mutex_;
    std::vector<RecordedEvent> recorded_;

    std::atomic<bool> started_{false};
    std::atomic<bool> shut_down_{false};
    std::atomic<std::uint64_t> next_listener_{1};
};

// Glob match of a whole text: '*' any run of characters, '?' one.
bool glob_match(std::string_view pattern, std::string_view text);

// Valid event names and window labels: letters, digits, '-', '/', ':', '_'.
bool valid_name(std::string_view name);

}  // namespace shell::detail
