#include "platform/shell/plugins.hpp"

#include "platform/base/files.hpp"
#include "platform/shell/detail/core.hpp"
#include "platform/shell/detail/store_plugin.hpp"
#include "platform/shell/oauth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace shell {

namespace {
using Json = nlohmann::ordered_json;
using detail::AppCore;
using detail::Grant;
using detail::PluginImpl;

std::string json_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (auto& i : items) out.push_back(i);
    return out.dump();
}

std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || ((c == '+' || c == '-' || c == '.') && i > 0))) return {};
    }
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    std::string s(url.substr(0, colon));
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- opener

class OpenerPlugin final : public PluginImpl, public Opener {
public:
    explicit OpenerPlugin(OpenerSettings settings) : PluginImpl("opener"), settings_(std::move(settings)) {
        if (!settings_.launch) settings_.launch = detail::launch_default_handler;
    }
    void open_url(const std::string& url) override {
        if (url_scheme(url).empty()) base::fail("`{}` is not an absolute URL", url);
        settings_.launch(url);
    }
    void open_path(const std::string& path) override {
        if (!std::filesystem::path(path).is_absolute()) base::fail("`{}` is not an absolute path", path);
        settings_.launch(detail::file_uri(path));
    }
    void reveal_item_in_dir(const std::string& path) override {
        std::filesystem::path p(path);
        if (!p.is_absolute()) base::fail("`{}` is not an absolute path", path);
        settings_.launch(detail::file_uri(p.parent_path().string()));
    }
    bool handle(AppCore&, std::string_view op, const Grant& grant, Invocation& call) override {
        Args args(call);
        if (op == "open_url") {
            std::string url = args.string("url");
            if (!grant.unscoped && !matches(grant.patterns, url))
                base::fail("Not allowed to open url {}", url);
            open_url(url);
        } else if (op == "open_path") {
            std::string path = args.string("path");
            if (!grant.unscoped && !call.app().fs_scope().is_allowed(path))
                base::fail("Not allowed to open path {}", path);
            open_path(path);
        } else if (op == "reveal_item_in_dir") {
            reveal_item_in_dir(args.string("path"));
        } else {
            return false;
        }
        call.resolve("null");
        return true;
    }
    std::string page_script() const override {
        if (!settings_.intercept_links) return {};
        // Links meant for a new window leave the web view for the system's handler.
        return R"JS((function () {
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__SHELL__.opener.openUrl(url.href).catch(function (err) { console.error(err); });
  }, true);
})();)JS";
    }

private:
    static bool matches(const std::vector<std::string>& patterns, const std::string& url) {
        for (auto& p : patterns)
            if (detail::glob_match(p, url)) return true;
        return false;
    }
    OpenerSettings settings_;
};

// ---- clipboard

class ClipboardPlugin final : public PluginImpl {
public:
    ClipboardPlugin() : PluginImpl("clipboard-manager") {}
    bool handle(AppCore& app, std::string_view op, const Grant&, Invocation& call) override {
        Args args(call);
        Clipboard& clipboard = app.clipboard();
        if (op == "write_text") {
            clipboard.write_text(args.string("text"));
        } else if (op == "read_text") {
            auto text = clipboard.read_text();
            call.resolve(text ? json_string(*text) : "null");
            return true;
        } else if (op == "write_html") {
            clipboard.write_html(args.string("html"), args.optional_string("altText").value_or(""));
        } else if (op == "write_image") {
            Image image;
            image.width = args.i32("width");
            image.height = args.i32("height");
            std::string bytes = detail::base64_decode(args.string("rgba"));
            if (image.width <= 0 || image.height <= 0 ||
                bytes.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
                base::fail("the image's pixels do not match its size");
            image.rgba.assign(bytes.begin(), bytes.end());
            clipboard.write_image(image);
        } else if (op == "read_image") {
            auto image = clipboard.read_image();
            if (!image) {
                call.resolve("null");
                return true;
            }
            std::string bytes(image->rgba.begin(), image->rgba.end());
            call.resolve(fmt::format("{{\"width\":{},\"height\":{},\"rgba\":{}}}", image->width, image->height,
                                     json_string(detail::base64_encode(bytes))));
            return true;
        } else if (op == "clear") {
            clipboard.clear();
        } else {
            return false;
        }
        call.resolve("null");
        return true;
    }
};

// ---- fs: the scope only; the page reaches files through the local-file protocol.

class FsPlugin final : public PluginImpl {
public:
    FsPlugin() : PluginImpl("fs") {}
};

// ---- oauth

class OauthPlugin final : public PluginImpl {
public:
    OauthPlugin() : PluginImpl("oauth") {}
    bool handle(AppCore& app, std::string_view op, const Grant&, Invocation& call) override {
        Args args(call);
        if (op == "start") {
            std::vector<int> ports;
            if (auto list = args.optional_json("ports")) {
                Json parsed = Json::parse(*list);
                if (!parsed.is_array()) args.fail("ports", "expected a list of port numbers");
                for (auto& p : parsed) {
                    if (!p.is_number_integer() || p.get<int>() < 1 || p.get<int>() > 65535)
                        args.fail("ports", "expected a list of port numbers");
                    ports.push_back(p.get<int>());
                }
            }
            oauth::Options options;
            options.response_html = args.optional_string("response").value_or(
                "<html><body>Please return to the app.</body></html>");
            std::weak_ptr<AppCore> weak = app.shared_from_this();
            std::string label = call.source().window_label;
            int port = oauth::start(ports, options, [weak, label](std::string url) {
                if (auto core = weak.lock()) core->emit(label, "oauth://url", json_string(url));
            });
            call.resolve(std::to_string(port));
            return true;
        }
        if (op == "cancel") {
            oauth::cancel(args.i32("port"));
            call.resolve("null");
            return true;
        }
        return false;
    }
};

// ---- os

class OsPlugin final : public PluginImpl {
public:
    OsPlugin() : PluginImpl("os"), info_(os_info()) {}
    bool handle(AppCore&, std::string_view op, const Grant&, Invocation& call) override {
        const std::string* value = nullptr;
        if (op == "platform") value = &info_.platform;
        else if (op == "os_type") value = &info_.os_type;
        else if (op == "family") value = &info_.family;
        else if (op == "version") value = &info_.version;
        else if (op == "arch") value = &info_.arch;
        else if (op == "hostname") value = &info_.hostname;
        else if (op == "exe_extension") value = &info_.exe_extension;
        else if (op == "locale") {
            call.resolve(info_.locale.empty() ? "null" : json_string(info_.locale));
            return true;
        }
        if (!value) return false;
        call.resolve(json_string(*value));
        return true;
    }

private:
    OsInfo info_;
};

// ---- deep links

class DeepLinkPlugin final : public PluginImpl, public DeepLink {
public:
    DeepLinkPlugin() : PluginImpl("deep-link") {}
    void initialize(AppCore& app) override {
        schemes_ = app.context().deep_link_schemes;
        const auto& args = app.options().args;
        std::vector<std::string> links;
        for (std::size_t i = 1; i < args.size(); ++i)
            if (is_deep_link(args[i])) links.push_back(args[i]);
        if (!links.empty()) set_current(std::move(links));
    }
    std::vector<std::string> schemes() const override { return schemes_; }
    std::optional<std::vector<std::string>> current() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void set_current(std::vector<std::string> urls) override {
        std::lock_guard lock(mutex_);
        current_ = std::move(urls);
    }
    bool is_deep_link(std::string_view url) const override {
        auto scheme = url_scheme(url);
        if (scheme.empty() || url.size() == scheme.size() + 1) return false;
        return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
    }
    bool handle(AppCore&, std::string_view op, const Grant&, Invocation& call) override {
        if (op != "get_current") return false;
        auto links = current();
        call.resolve(links ? json_list(*links) : "null");
        return true;
    }

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

// ---- haptics

class HapticsPlugin final : public PluginImpl {
public:
    HapticsPlugin() : PluginImpl("haptics") {}
    bool handle(AppCore&, std::string_view op, const Grant&, Invocation& call) override {
        if (op != "vibrate" && op != "impact_feedback" && op != "notification_feedback" && op != "selection_feedback")
            return false;
        call.resolve("null");
        return true;
    }
};

// ---- log

// The log folder and file exist, readable by the user only, before the log
// output appends to the file.
void prepare_private_log(const std::filesystem::path& file) {
    base::create_directories(file.parent_path(), base::kPrivateDirMode);
    base::restrict_mode(file.parent_path(), base::kPrivateDirMode);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode);
    if (fd >= 0) ::close(fd);
    base::restrict_mode(file, base::kPrivateFileMode);
}

class LogPlugin final : public PluginImpl {
public:
    explicit LogPlugin(LogSettings settings) : PluginImpl("log"), settings_(std::move(settings)) {}
    void initialize(AppCore& app) override {
        logging::Config config;
        config.global = settings_.level;
        config.targets = settings_.targets;
        config.colours = settings_.colours;
        for (LogOutput output : settings_.outputs) {
            switch (output) {
                case LogOutput::Stdout: config.outputs.push_back(logging::stdout_output()); break;
                case LogOutput::Stderr: config.outputs.push_back(logging::stderr_output()); break;
                case LogOutput::LogDir: {
                    std::string name = settings_.file_name.empty()
                                           ? (app.context().product_name.empty() ? app.context().identifier
                                                                                 : app.context().product_name) +
                                                 ".log"
                                           : settings_.file_name;
                    try {
                        prepare_private_log(app.log_dir() / name);
                        config.outputs.push_back(logging::file_output(app.log_dir() / name));
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "log file unavailable: %s\n", e.what());
                    }
                    break;
                }
            }
        }
        logging::configure(std::move(config));
    }
    bool handle(AppCore&, std::string_view op, const Grant&, Invocation& call) override {
        if (op != "log") return false;
        Args args(call);
        auto level_number = args.i32("level");
        std::string message = args.string("message");
        auto location = args.optional_string("location");
        // The page's numbers: Trace 1, Debug 2, Info 3, Warn 4, Error 5.
        static constexpr logging::Level kLevels[] = {logging::Level::Trace, logging::Level::Debug,
                                                     logging::Level::Info, logging::Level::Warn,
                                                     logging::Level::Error};
        if (level_number < 1 || level_number > 5) args.fail("level", fmt::format("unknown log level {}", level_number));
        std::string target = location && !location->empty() ? "webview:" + *location : "webview";
        auto level = kLevels[level_number - 1];
        if (logging::enabled(level, target)) logging::write(level, target, message);
        call.resolve("null");
        return true;
    }

private:
    LogSettings settings_;
};

}  // namespace

// Defined in single_instance.cpp.
namespace detail {
std::shared_ptr<PluginImpl> make_single_instance_plugin(SecondInstanceCallback callback);
}

Plugin::Plugin(std::shared_ptr<detail::PluginImpl> impl) : impl_(std::move(impl)) {}
const std::string& Plugin::identifier() const { return impl_->identifier(); }

Plugin opener_plugin(OpenerSettings settings) { return Plugin(std::make_shared<OpenerPlugin>(std::move(settings))); }
Plugin clipboard_plugin() { return Plugin(std::make_shared<ClipboardPlugin>()); }
Plugin fs_plugin() { return Plugin(std::make_shared<FsPlugin>()); }
Plugin oauth_plugin() { return Plugin(std::make_shared<OauthPlugin>()); }
Plugin os_plugin() { return Plugin(std::make_shared<OsPlugin>()); }
Plugin deep_link_plugin() { return Plugin(std::make_shared<DeepLinkPlugin>()); }
Plugin store_plugin(StoreSettings settings) { return Plugin(std::make_shared<detail::StorePluginImpl>(settings)); }
Plugin haptics_plugin() { return Plugin(std::make_shared<HapticsPlugin>()); }
Plugin log_plugin(LogSettings settings) { return Plugin(std::make_shared<LogPlugin>(std::move(settings))); }
Plugin single_instance_plugin(SecondInstanceCallback callback) {
    return Plugin(detail::make_single_instance_plugin(std::move(callback)));
}

Opener& AppHandle::opener() const {
    auto p = core()->plugin_as<OpenerPlugin>("opener");
    if (!p) base::fail("the opener plugin is not registered");
    return *p;
}

DeepLink* AppHandle::deep_link() const { return core()->plugin_as<DeepLinkPlugin>("deep-link").get(); }

// ---- OS information

namespace {
std::string os_release_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string v = line.substr(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

std::string numeric_prefix(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
    std::string out(text.substr(0, n));
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

std::string locale_tag() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string text(v);
        text = text.substr(0, text.find_first_of(".@"));
        if (text == "C" || text == "POSIX" || text.empty()) return {};
        std::replace(text.begin(), text.end(), '_', '-');
        return text;
    }
    return {};
}
}  // namespace

OsInfo os_info() {
    OsInfo info;
    info.platform = "linux";
    info.os_type = "linux";
    info.family = "unix";
    struct utsname u {};
    if (::uname(&u) == 0) {
        info.arch = u.machine;
        info.version = numeric_prefix(os_release_version());
        if (info.version.empty()) info.version = numeric_prefix(u.release);
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
    info.locale = locale_tag();
    return info;
}

// ---- desktop entry for deep links

std::string desktop_entry(const Context& context, const std::string& exec_path) {
    std::string exec = exec_path;
    if (exec.find_first_of(" \t\"'\\$`") != std::string::npos) {
        std::string quoted = "\"";
        for (char c : exec) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
            quoted += c;
        }
        exec = quoted + "\"";
    }
    std::string mime;
    for (auto& s : context.deep_link_schemes) mime += "x-scheme-handler/" + s + ";";
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nComment={}\nExec={} %u\nTerminal=false\nMimeType={}\n",
        context.product_name.empty() ? context.identifier : context.product_name, context.description, exec, mime);
}

std::string register_deep_link_schemes(const Context& context, const std::string& exec_path,
                                       const std::string& applications_dir) {
    std::filesystem::path dir = applications_dir;
    if (dir.empty()) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (xdg && *xdg) dir = std::filesystem::path(xdg) / "applications";
        else if (home && *home) dir = std::filesystem::path(home) / ".local/share/applications";
        else base::fail("cannot find the desktop's applications folder: HOME is not set");
    }
    base::create_directories(dir);
    auto file = dir / (context.identifier + ".desktop");
    base::write_file_atomic(file, desktop_entry(context, exec_path), {.mode = 0644, .before_rename = {}});
    // Best effort: make the entry the schemes' handler where the tool exists.
    for (const auto& scheme : context.deep_link_schemes) {
        std::string entry = context.identifier + ".desktop", mime = "x-scheme-handler/" + scheme;
        const char* argv[] = {"xdg-mime", "default", entry.c_str(), mime.c_str(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "xdg-mime", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
            int status;
            waitpid(pid, &status, 0);
        }
    }
    return file.string();
}

}  // namespace shell
