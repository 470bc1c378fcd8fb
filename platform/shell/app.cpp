#include "platform/shell/app.hpp"

#include "platform/shell/detail/core.hpp"
#include "platform/shell/detail/store_plugin.hpp"
#include "platform/shell/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace shell {

namespace {
constexpr std::string_view kLogTarget = "shell::app";
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

fs::path home_relative(const char* xdg, const char* fallback) {
    if (auto p = env_path(xdg)) return *p;
    auto home = env_path("HOME");
    if (!home) base::fail("cannot resolve the application folders: neither {} nor HOME is set", xdg);
    return *home / fallback;
}

bool has_scheme(std::string_view url) {
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < url.size(); ++i) {
        char c = url[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// "scheme://host:port" of an absolute URL.
std::string origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    auto end = url.find_first_of("/?#", sep + 3);
    return std::string(url.substr(0, end));
}

}  // namespace

namespace detail {

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

// ---- AppCore

AppCore::AppCore(Context context, RunOptions options, std::unique_ptr<Backend> backend)
    : context_(std::move(context)), options_(std::move(options)), backend_(std::move(backend)) {}

AppCore::~AppCore() = default;

fs::path AppCore::data_dir() const {
    if (auto p = env_path("PV_SHELL_DATA_DIR")) return *p;
    return home_relative("XDG_DATA_HOME", ".local/share") / context_.identifier;
}

fs::path AppCore::config_dir() const {
    if (auto p = env_path("PV_SHELL_DATA_DIR")) return *p / "config";
    return home_relative("XDG_CONFIG_HOME", ".config") / context_.identifier;
}

fs::path AppCore::cache_dir() const {
    if (auto p = env_path("PV_SHELL_DATA_DIR")) return *p / "cache";
    return home_relative("XDG_CACHE_HOME", ".cache") / context_.identifier;
}

fs::path AppCore::log_dir() const { return data_dir() / "logs"; }

PathVariables AppCore::path_variables() const {
    PathVariables vars;
    auto add = [&](const char* name, auto&& get) {
        try {
            vars.emplace(name, get());
        } catch (const base::Error&) {
        }
    };
    add("APPDATA", [&] { return data_dir(); });
    add("APPLOCALDATA", [&] { return data_dir(); });
    add("APPCONFIG", [&] { return config_dir(); });
    add("APPCACHE", [&] { return cache_dir(); });
    add("APPLOG", [&] { return log_dir(); });
    if (auto home = env_path("HOME")) vars.emplace("HOME", *home);
    return vars;
}

void AppCore::add_plugin(Plugin plugin, bool initialize_now) {
    auto impl = plugin.impl();
    if (initialize_now) impl->initialize(*this);
    std::lock_guard lock(plugins_mutex_);
    std::erase_if(plugins_, [&](const auto& p) { return p->identifier() == impl->identifier(); });
    plugins_.push_back(impl);
}

void AppCore::initialize_plugins() {
    std::vector<std::shared_ptr<PluginImpl>> plugins;
    {
        std::lock_guard lock(plugins_mutex_);
        plugins = plugins_;
    }
    for (auto& p : plugins) p->initialize(*this);
}

std::shared_ptr<PluginImpl> AppCore::find_plugin(std::string_view identifier) const {
    std::lock_guard lock(plugins_mutex_);
    for (auto& p : plugins_)
        if (p->identifier() == identifier) return p;
    return nullptr;
}

std::vector<std::string> AppCore::plugin_identifiers() const {
    std::lock_guard lock(plugins_mutex_);
    std::vector<std::string> out;
    for (auto& p : plugins_) out.push_back(p->identifier());
    return out;
}

std::string AppCore::page_script() const {
    std::string script = bridge_script(context_);
    std::lock_guard lock(plugins_mutex_);
    for (auto& p : plugins_) {
        auto s = p->page_script();
        if (!s.empty()) script += "\n" + s;
    }
    return script;
}

bool AppCore::is_local_url(std::string_view url) const {
    std::string own = context_.local_scheme + "://localhost";
    if (context_.dev_url) own = origin_of(*context_.dev_url);
    return url == own || (url.starts_with(own) && url.size() > own.size() &&
                          (url[own.size()] == '/' || url[own.size()] == '?' || url[own.size()] == '#'));
}

std::string AppCore::resolve_url(std::string_view url) const {
    if (has_scheme(url)) {
        std::string scheme(url.substr(0, url.find(':')));
        for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (scheme == "javascript" || scheme == "data") base::fail("address `{}` refused", url);
        return std::string(url);
    }
    while (url.starts_with('/')) url.remove_prefix(1);
    std::string base = context_.dev_url ? *context_.dev_url : context_.local_scheme + "://localhost/";
    if (!base.ends_with('/')) base += '/';
    return base + std::string(url);
}

Grant AppCore::grant_for(const CallSource& source, std::string_view plugin, std::string_view operation) const {
    Grant grant;
    if (!source.local) return grant;
    for (const Capability& cap : context_.capabilities) {
        if (std::find(cap.windows.begin(), cap.windows.end(), source.window_label) == cap.windows.end()) continue;
        for (const Permission& p : cap.permissions) {
            if (p.plugin != plugin || p.operation != operation) continue;
            grant.allowed = true;
            if (p.allow.empty()) grant.unscoped = true;
            grant.patterns.insert(grant.patterns.end(), p.allow.begin(), p.allow.end());
        }
    }
    return grant;
}

void AppCore::deliver(CallSource source, std::string command, std::string payload, bool bytes,
                      base::UniqueFunction<void(Answer)> respond) {
    auto call = std::make_unique<Call>();
    call->command = std::move(command);
    call->payload = bytes || !payload.empty() ? std::move(payload) : std::string("{}");
    call->bytes = bytes;
    call->source = std::move(source);
    call->app = shared_from_this();
    call->respond = std::move(respond);
    Invocation inv(std::move(call));
    const std::string name = inv.command();

    auto fail_call = [&](std::string_view message) {
        if (inv && !inv.answered()) inv.reject_text(message);
    };

    if (name.starts_with("plugin:")) {
        std::string_view rest = std::string_view(name).substr(7);
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) return fail_call(fmt::format("command {} not found", name));
        std::string_view plugin = rest.substr(0, bar), op = rest.substr(bar + 1);
        Grant grant = grant_for(inv.source(), plugin, op);
        if (!grant.allowed) return fail_call(fmt::format("{}.{} not allowed by ACL", plugin, op));
        try {
            if (plugin == "app" || plugin == "event" || plugin == "window") {
                handle_core(plugin, op, grant, inv);
            } else if (auto impl = find_plugin(plugin)) {
                if (!impl->handle(*this, op, grant, inv)) fail_call(fmt::format("{}.{} not found", plugin, op));
            } else {
                fail_call(fmt::format("plugin {} not found", plugin));
            }
        } catch (const std::exception& e) {
            fail_call(e.what());
        }
        return;
    }

    // The application's commands answer its own pages only: a remote page in
    // an extra window must not reach native code.
    if (!inv.source().local)
        return fail_call(fmt::format("command {} not allowed from {}", name, origin_of(inv.source().url)));
    if (!handler_) return fail_call(fmt::format("command {} not found", name));
    bool handled = false;
    try {
        handled = handler_(std::move(inv));
    } catch (const std::exception& e) {
        PV_ERROR("command {} failed on the delivering thread: {}", name, e.what());
        return fail_call(e.what());
    }
    if (!handled) fail_call(fmt::format("command {} not found", name));
}

void AppCore::handle_core(std::string_view plugin, std::string_view op, const Grant&, Invocation& call) {
    Args args(call);
    auto window = find_window(call.source().window_label);
    if (plugin == "app") {
        if (op == "version") return call.resolve(json_string(context_.version));
        if (op == "name") return call.resolve(json_string(context_.product_name));
        if (op == "identifier") return call.resolve(json_string(context_.identifier));
        if (op == "shell_version") return call.resolve(json_string("1.0.0"));
        if (op == "bundle_type") return call.resolve("null");
    } else if (plugin == "event") {
        if (op == "listen") {
            std::string event = args.string("event");
            if (!valid_name(event)) base::fail("invalid event name `{}`", event);
            if (!window) base::fail("window {} not found", call.source().window_label);
            std::uint64_t id = next_listener_++;
            {
                std::lock_guard lock(window->mutex);
                window->listeners[event].insert(id);
            }
            return call.resolve(std::to_string(id));
        }
        if (op == "unlisten") {
            std::string event = args.string("event");
            auto id = args.i64("eventId");
            if (window) {
                std::lock_guard lock(window->mutex);
                auto it = window->listeners.find(event);
                if (it != window->listeners.end()) it->second.erase(static_cast<std::uint64_t>(id));
            }
            return call.resolve("null");
        }
        if (op == "emit" || op == "emit_to") {
            std::optional<std::string> target;
            if (op == "emit_to") target = args.string("target");
            std::string event = args.string("event");
            std::string payload = args.optional_json("payload").value_or("null");
            if (auto err = emit(target ? std::optional<std::string_view>(*target) : std::nullopt, event, payload))
                return call.reject_text(*err);
            return call.resolve("null");
        }
    } else if (plugin == "window" && window) {
        std::unique_lock lock(window->mutex);
        if (op == "title") return call.resolve(json_string(window->title));
        if (op == "inner_size")
            return call.resolve(fmt::format("{{\"width\":{},\"height\":{}}}", window->width, window->height));
        if (op == "is_maximized") return call.resolve(window->maximized ? "true" : "false");
        if (op == "scale_factor") return call.resolve("1");
        if (op == "toggle_maximize") {
            lock.unlock();
            run_on_main([this, window] { backend_->toggle_maximize(window); });
            return call.resolve("null");
        }
    }
    call.reject_text(fmt::format("{}.{} not found", plugin, op));
}

std::optional<std::string> AppCore::emit(std::optional<std::string_view> target, std::string_view event,
                                         std::string_view payload) {
    std::optional<std::string> error;
    if (!valid_name(event))
        error = fmt::format("event name `{}` may hold only letters, digits, `-`, `/`, `:` and `_`", event);
    else if (!Json::accept(payload))
        error = fmt::format("the payload of event {} is not JSON", event);
    if (error) {
        PV_WARN("cannot emit: {}", *error);
        return error;
    }
    if (headless()) {
        std::lock_guard lock(events_mutex_);
        recorded_.push_back({target ? std::string(*target) : std::string(), std::string(event), std::string(payload)});
        return std::nullopt;
    }
    run_on_main([self = shared_from_this(), target = target ? std::optional<std::string>(*target) : std::nullopt,
                 event = std::string(event), payload = std::string(payload)] {
        for (auto& w : self->all_windows()) {
            if (target && w->label != *target) continue;
            // Events reach the application's own pages only.
            if (!self->is_local_url(w->current_url()) || !w->listens(event)) continue;
            self->backend_->deliver_event(w, event, payload);
        }
    });
    return std::nullopt;
}

std::vector<RecordedEvent> AppCore::recorded_events() const {
    std::lock_guard lock(events_mutex_);
    return recorded_;
}

Window AppCore::build_window(const WindowConfig& requested) {
    if (!valid_name(requested.label))
        base::fail("window label `{}` may hold only letters, digits, `-`, `/`, `:` and `_`", requested.label);
    WindowConfig config = requested;
    config.url = resolve_url(requested.url);
    auto state = std::make_shared<WindowState>();
    state->app = weak_from_this();
    state->label = config.label;
    state->url = config.url;
    state->title = config.title;
    state->width = config.width;
    state->height = config.height;
    state->maximized = config.maximized;
    {
        std::lock_guard lock(windows_mutex_);
        if (windows_.count(config.label)) base::fail("a window with label `{}` already exists", config.label);
        windows_.emplace(config.label, state);
    }
    try {
        run_on_main_and_wait([&] { backend_->create_window(state, config); });
    } catch (...) {
        std::lock_guard lock(windows_mutex_);
        windows_.erase(config.label);
        throw;
    }
    {
        std::lock_guard lock(windows_mutex_);
        had_window_ = true;
    }
    PV_DEBUG("window {} shows {}", config.label, config.url);
    return Window(state);
}

std::shared_ptr<WindowState> AppCore::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowState>> AppCore::all_windows() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<WindowState>> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
}

void AppCore::window_closed(const std::shared_ptr<WindowState>& window) {
    bool last = false;
    {
        std::lock_guard lock(window->mutex);
        window->closed = true;
        window->listeners.clear();
    }
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(window->label);
        if (it != windows_.end() && it->second == window) windows_.erase(it);
        last = had_window_ && windows_.empty() && !shut_down_;
    }
    if (last) exit(0);
}

void AppCore::close_window(const std::shared_ptr<WindowState>& window) {
    run_on_main([self = shared_from_this(), window] { self->backend_->close_window(window); });
}

void AppCore::run_on_main(base::UniqueFunction<void()> f) {
    if (backend_->on_main_thread()) {
        f();
        return;
    }
    backend_->post(std::move(f));
}

void AppCore::run_on_main_and_wait(base::UniqueFunction<void()> f) {
    if (backend_->on_main_thread()) {
        f();
        return;
    }
    std::promise<void> done;
    auto result = done.get_future();
    backend_->post([&f, &done] {
        try {
            f();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    result.get();
}

void AppCore::start() {
    if (started_.exchange(true)) return;
    run_on_main_and_wait([this] { backend_->prepare(*this); });
    for (const WindowConfig& w : context_.windows) build_window(w);
    if (setup_) {
        AppHandle app = handle();
        try {
            setup_(app);
        } catch (const std::exception& e) {
            throw base::Error(fmt::format("error encountered during setup hook: {}", e.what()));
        }
    }
}

int AppCore::run() {
    try {
        start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        std::fflush(stderr);
        shutdown();
        return 101;
    }
    int code = backend_->run_loop();
    shutdown();
    return code;
}

void AppCore::exit(int code) { backend_->quit(code); }

void AppCore::shutdown() {
    if (shut_down_.exchange(true)) return;
    std::vector<std::shared_ptr<PluginImpl>> plugins;
    {
        std::lock_guard lock(plugins_mutex_);
        plugins = plugins_;
    }
    for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
        try {
            (*it)->shutdown(*this);
        } catch (const std::exception& e) {
            PV_ERROR("plugin {} failed to shut down: {}", (*it)->identifier(), e.what());
        }
    }
    logging::flush();
}

}  // namespace detail

// ---- public handles

RunOptions run_options(int argc, char** argv) {
    RunOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        options.args.emplace_back(a);
        if (i == 0) continue;
        if (a == "--headless") options.mode = RunMode::Headless;
        if (a == "--automation") options.automation = true;
    }
    return options;
}

Window::Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}
const std::string& Window::label() const { return state_->label; }
std::string Window::url() const { return state_->current_url(); }
std::string Window::title() const {
    std::lock_guard lock(state_->mutex);
    return state_->title;
}
bool Window::is_maximized() const {
    std::lock_guard lock(state_->mutex);
    return state_->maximized;
}
std::pair<int, int> Window::inner_size() const {
    std::lock_guard lock(state_->mutex);
    return {state_->width, state_->height};
}
void Window::close() const {
    if (auto app = state_->app.lock()) app->close_window(state_);
}
void Window::capture_png(const fs::path& file) const {
    auto app = state_->app.lock();
    if (!app) base::fail("window {} belongs to no application", state_->label);
    app->run_on_main_and_wait([&] { app->backend().capture_png(state_, file); });
}

WindowBuilder::WindowBuilder(AppHandle app, std::string label, std::string url) : core_(app.core()) {
    config_.label = std::move(label);
    config_.url = std::move(url);
}
WindowBuilder& WindowBuilder::title(std::string title) {
    config_.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(int width, int height) {
    config_.width = width;
    config_.height = height;
    return *this;
}
WindowBuilder& WindowBuilder::maximized(bool maximized) {
    config_.maximized = maximized;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
    config_.resizable = resizable;
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
    config_.visible = visible;
    return *this;
}
WindowBuilder& WindowBuilder::center(bool center) {
    config_.center = center;
    return *this;
}
Window WindowBuilder::build() { return core_->build_window(config_); }

static Answer deliver_test_call(detail::AppCore& core, const Caller& caller, std::string_view command,
                                std::string_view payload, bool bytes);

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
const Context& AppHandle::context() const { return core_->context(); }
bool AppHandle::headless() const { return core_->headless(); }
const std::vector<std::string>& AppHandle::args() const { return core_->options().args; }
fs::path AppHandle::app_data_dir() const { return core_->data_dir(); }
fs::path AppHandle::app_local_data_dir() const { return core_->data_dir(); }
fs::path AppHandle::app_config_dir() const { return core_->config_dir(); }
fs::path AppHandle::app_cache_dir() const { return core_->cache_dir(); }
fs::path AppHandle::app_log_dir() const { return core_->log_dir(); }

std::optional<std::string> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
    return core_->emit(std::nullopt, event, payload_json);
}
std::optional<std::string> AppHandle::emit_to(std::string_view label, std::string_view event,
                                              std::string_view payload_json) const {
    return core_->emit(label, event, payload_json);
}

WindowBuilder AppHandle::window_builder(std::string label, std::string url) const {
    return WindowBuilder(*this, std::move(label), std::move(url));
}
std::optional<Window> AppHandle::window(std::string_view label) const {
    auto w = core_->find_window(label);
    if (!w) return std::nullopt;
    return Window(w);
}
std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (auto& w : core_->all_windows()) out.emplace_back(w);
    return out;
}

std::shared_ptr<Store> AppHandle::store(std::string_view name) const {
    auto plugin = core_->plugin_as<detail::StorePluginImpl>("store");
    if (!plugin) throw StoreError(StoreError::Kind::NoPlugin, std::string(name), "the store plugin is not registered");
    return plugin->open(*core_, name);
}
FsScope& AppHandle::fs_scope() const { return core_->fs_scope(); }
Clipboard& AppHandle::clipboard() const { return core_->clipboard(); }
std::vector<std::string> AppHandle::plugin_identifiers() const { return core_->plugin_identifiers(); }
void AppHandle::add_plugin(Plugin plugin) const { core_->add_plugin(std::move(plugin), true); }
void AppHandle::run_on_main(base::UniqueFunction<void()> f) const { core_->run_on_main(std::move(f)); }
void AppHandle::exit(int code) const { core_->exit(code); }

Answer AppHandle::invoke(const Caller& caller, std::string_view command, std::string_view payload_json) const {
    return deliver_test_call(*core_, caller, command, payload_json, false);
}

Answer AppHandle::invoke_bytes(const Caller& caller, std::string_view command, std::string_view bytes) const {
    return deliver_test_call(*core_, caller, command, bytes, true);
}

static Answer deliver_test_call(detail::AppCore& core, const Caller& caller, std::string_view command,
                                std::string_view payload, bool bytes) {
    CallSource source;
    source.window_label = caller.window_label;
    source.url = caller.url;
    if (source.url.empty())
        if (auto w = core.find_window(caller.window_label)) source.url = w->current_url();
    source.local = core.is_local_url(source.url);
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    core.deliver(std::move(source), std::string(command), std::string(payload), bytes,
                   [p = std::move(promise)](Answer a) mutable { p.set_value(std::move(a)); });
    return answer.get();
}

std::vector<RecordedEvent> AppHandle::recorded_events() const { return core_->recorded_events(); }

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
    if (core_) core_->shutdown();
}
AppHandle App::handle() const { return AppHandle(core_); }
int App::run() { return core_->run(); }
void App::start() { core_->start(); }

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    std::erase_if(plugins_, [&](const Plugin& p) { return p.identifier() == plugin.identifier(); });
    plugins_.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
std::vector<std::string> Builder::plugin_identifiers() const {
    std::vector<std::string> out;
    for (auto& p : plugins_) out.push_back(p.identifier());
    return out;
}

App Builder::build(Context context, RunOptions options) {
    if (context.identifier.empty()) base::fail("the application context has no identifier");
    std::unique_ptr<detail::Backend> backend;
    if (options.mode != RunMode::Headless) backend = detail::make_gtk_backend(options.automation);
    if (!backend) {
        if (options.mode == RunMode::Windowed) base::fail("cannot open a display for the application's windows");
        if (options.mode == RunMode::Auto) PV_INFO("no display can be opened: running headless");
        backend = detail::make_headless_backend();
    }
    auto core = std::make_shared<detail::AppCore>(std::move(context), std::move(options), std::move(backend));
    auto vars = core->path_variables();
    for (const auto& pattern : core->context().asset_scope) core->fs_scope().allow_pattern(pattern, vars);
    for (auto& p : plugins_) core->add_plugin(p, false);
    core->set_setup(std::move(setup_));
    core->set_handler(std::move(handler_));
    core->initialize_plugins();
    return App(std::move(core));
}

}  // namespace shell
