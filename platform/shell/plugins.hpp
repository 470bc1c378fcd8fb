#pragma once
// The shell's plugins. Each is registered with the builder under its
// identifier (the name a page uses: "plugin:store|get"); the builder keeps one
// plugin per identifier, a later registration replacing the earlier one at
// the end of the list.

#include "platform/log/log.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class AppHandle;

namespace detail {
class PluginImpl;
}

class Plugin {
public:
    explicit Plugin(std::shared_ptr<detail::PluginImpl> impl);
    const std::string& identifier() const;
    const std::shared_ptr<detail::PluginImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<detail::PluginImpl> impl_;
};

// ---- opener: URLs and paths through the desktop's default handler.
struct OpenerSettings {
    // Opens a URI ("https://...", "file:///..."); the default asks the desktop
    // (GIO) and throws base::Error when nothing can open it. Tests replace it.
    std::function<void(const std::string& uri)> launch;
    // Adds the page click handler that passes links meant for a new window
    // (target "_blank", or Ctrl/Shift held) of http:, https:, mailto: and tel:
    // to open_url.
    bool intercept_links = true;
};
Plugin opener_plugin(OpenerSettings settings = {});

// ---- clipboard-manager: text, HTML and images.
Plugin clipboard_plugin();

// ---- fs: the page's file access is limited to the file-system scope.
Plugin fs_plugin();

// ---- oauth: local redirect listeners started from the page.
Plugin oauth_plugin();

// ---- os: operating-system information.
Plugin os_plugin();

// ---- deep-link: links of the context's desktop schemes.
Plugin deep_link_plugin();

// ---- store: key-value store files (store.hpp).
struct StoreSettings {
    std::chrono::milliseconds autosave_delay{100};
};
Plugin store_plugin(StoreSettings settings = {});

// ---- haptics: accepted and ignored on a desktop.
Plugin haptics_plugin();

// ---- log: configures the log facade and takes the page's records.
enum class LogOutput {
    Stdout,
    Stderr,
    LogDir,  // a file in the application log folder
};
struct LogSettings {
    logging::LevelFilter level = logging::LevelFilter::Trace;
    // Per-target levels: a rule covers its target and everything beneath it.
    std::vector<std::pair<std::string, logging::LevelFilter>> targets;
    logging::LevelColours colours;
    std::vector<LogOutput> outputs{LogOutput::Stdout, LogOutput::LogDir};
    // The log file's name in the log folder; default: the product name + ".log".
    std::string file_name;
};
Plugin log_plugin(LogSettings settings = {});

// ---- single-instance: a second launch hands its arguments (program path
// first) and working directory to the running instance and exits with 0.
// The callback runs in the running instance, on the main thread when there
// is a window loop.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
Plugin single_instance_plugin(SecondInstanceCallback callback);

// ---- services that plugins give to native code (reached through AppHandle).

struct OsInfo {
    std::string platform;   // "linux"
    std::string os_type;    // "linux"
    std::string family;     // "unix"
    std::string version;    // numbers joined by dots ("12", "6.1.0")
    std::string arch;       // "x86_64"
    std::string hostname;
    std::string locale;     // BCP 47 ("en-US"), empty when unknown
    std::string exe_extension;  // "" on Linux
};
OsInfo os_info();

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void write_text(const std::string& text) = 0;
    virtual std::optional<std::string> read_text() = 0;
    virtual void write_html(const std::string& html, const std::string& alt_text) = 0;
    virtual void write_image(const Image& image) = 0;
    virtual std::optional<Image> read_image() = 0;
    virtual void clear() = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Throws base::Error when the address is not absolute or cannot be opened.
    virtual void open_url(const std::string& url) = 0;
    virtual void open_path(const std::string& path) = 0;
    // Opens the folder that holds `path`.
    virtual void reveal_item_in_dir(const std::string& path) = 0;
};

class DeepLink {
public:
    virtual ~DeepLink() = default;
    virtual std::vector<std::string> schemes() const = 0;
    // The links that the application was (last) opened with.
    virtual std::optional<std::vector<std::string>> current() const = 0;
    virtual void set_current(std::vector<std::string> urls) = 0;
    // Whether `url` is an absolute URL of one of the schemes.
    virtual bool is_deep_link(std::string_view url) const = 0;
};

// Writes the desktop entry that registers the context's deep-link schemes
// with the desktop (`<identifier>.desktop` in `applications_dir`, by default
// $XDG_DATA_HOME/applications) and asks xdg-mime to make it their handler
// when that tool is present. Returns the entry's path.
struct Context;
std::string desktop_entry(const Context& context, const std::string& exec_path);
std::string register_deep_link_schemes(const Context& context, const std::string& exec_path,
                                       const std::string& applications_dir = {});

}  // namespace shell
