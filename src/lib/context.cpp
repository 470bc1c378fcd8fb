#include "src/lib/context.hpp"

#include "front_assets.hpp"
#include "platform/json/json.hpp"

#include <variant>

namespace app_lib {

namespace {

struct WindowEntry {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    bool maximized = false;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<WindowEntry> windows;
    std::vector<std::string> asset_scope;
    std::vector<std::string> deep_link_schemes;
};

struct ScopedPermission {
    std::string identifier;
    std::vector<std::string> allow;
};

using PermissionEntry = std::variant<std::string, ScopedPermission>;

struct CapabilityConfig {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<PermissionEntry> permissions;
};

const json::Record<WindowEntry>& json_description(const WindowEntry*) {
    static const json::Record<WindowEntry> r("WindowEntry", {
        json::field("label", &WindowEntry::label),
        json::field("url", &WindowEntry::url),
        json::field("title", &WindowEntry::title),
        json::field("width", &WindowEntry::width).or_default(800),
        json::field("height", &WindowEntry::height).or_default(600),
        json::field("maximized", &WindowEntry::maximized).or_default(false),
    }, {.object_only = true});
    return r;
}

const json::Record<ShellConfig>& json_description(const ShellConfig*) {
    static const json::Record<ShellConfig> r("ShellConfig", {
        json::field("productName", &ShellConfig::product_name),
        json::field("version", &ShellConfig::version),
        json::field("identifier", &ShellConfig::identifier),
        json::field("description", &ShellConfig::description),
        json::field("windows", &ShellConfig::windows),
        json::field("assetScope", &ShellConfig::asset_scope).or_default(),
        json::field("deepLinkSchemes", &ShellConfig::deep_link_schemes).or_default(),
    }, {.object_only = true});
    return r;
}

const json::Record<ScopedPermission>& json_description(const ScopedPermission*) {
    static const json::Record<ScopedPermission> r("ScopedPermission", {
        json::field("identifier", &ScopedPermission::identifier),
        json::field("allow", &ScopedPermission::allow),
    }, {.object_only = true});
    return r;
}

const json::Record<CapabilityConfig>& json_description(const CapabilityConfig*) {
    static const json::Record<CapabilityConfig> r("CapabilityConfig", {
        json::field("identifier", &CapabilityConfig::identifier),
        json::field("description", &CapabilityConfig::description).or_default(),
        json::field("windows", &CapabilityConfig::windows),
        json::field("permissions", &CapabilityConfig::permissions,
                    json::list(json::untagged<PermissionEntry>("PermissionEntry"))),
    }, {.object_only = true});
    return r;
}

// The application icon, 32 by 32: a paper "P" on an ink tile with rounded
// corners (' ' transparent, '#' ink, 'o' paper).
shell::Icon window_icon() {
    static constexpr const char* kRows[32] = {
        "  ############################  ",
        " ############################## ",
        "################################",
        "################################",
        "################################",
        "################################",
        "########oooooooooooooo##########",
        "########oooooooooooooooo########",
        "########ooooooooooooooooo#######",
        "########ooooooo####ooooooo######",
        "########ooooooo######oooooo#####",
        "########ooooooo#######ooooo#####",
        "########ooooooo#######ooooo#####",
        "########ooooooo######oooooo#####",
        "########ooooooo####ooooooo######",
        "########oooooooooooooooooo######",
        "########ooooooooooooooooo#######",
        "########ooooooooooooooo#########",
        "########ooooooo#################",
        "########ooooooo#################",
        "########ooooooo#################",
        "########ooooooo#################",
        "########ooooooo#################",
        "########ooooooo#################",
        "########ooooooo#################",
        "################################",
        "################################",
        "################################",
        "################################",
        "################################",
        " ############################## ",
        "  ############################  ",
    };
    shell::Icon icon;
    icon.width = 32;
    icon.height = 32;
    icon.rgba.reserve(32 * 32 * 4);
    for (const char* row : kRows) {
        for (int x = 0; x < 32; ++x) {
            switch (row[x]) {
                case '#': icon.rgba.insert(icon.rgba.end(), {0x12, 0x12, 0x12, 0xff}); break;
                case 'o': icon.rgba.insert(icon.rgba.end(), {0xfd, 0xfd, 0xfb, 0xff}); break;
                default: icon.rgba.insert(icon.rgba.end(), {0, 0, 0, 0}); break;
            }
        }
    }
    return icon;
}

}  // namespace

shell::Context generated_context() {
    const auto config = json::read<ShellConfig>(shell_config_json());
    const auto capability = json::read<CapabilityConfig>(capability_json());

    shell::Context ctx;
    ctx.product_name = config.product_name;
    ctx.version = config.version;
    ctx.identifier = config.identifier;
    ctx.description = config.description;
    ctx.assets = &front::assets();
    for (const WindowEntry& w : config.windows) {
        shell::WindowConfig window;
        window.label = w.label;
        window.url = w.url;
        window.title = w.title;
        window.width = w.width;
        window.height = w.height;
        window.maximized = w.maximized;
        ctx.windows.push_back(std::move(window));
    }
    shell::Capability cap;
    cap.identifier = capability.identifier;
    cap.windows = capability.windows;
    for (const PermissionEntry& p : capability.permissions) {
        if (const auto* plain = std::get_if<std::string>(&p))
            cap.permissions.push_back(shell::permission(*plain));
        else
            cap.permissions.push_back(
                shell::permission(std::get<ScopedPermission>(p).identifier, std::get<ScopedPermission>(p).allow));
    }
    ctx.capabilities.push_back(std::move(cap));
    ctx.asset_scope = config.asset_scope;
    ctx.deep_link_schemes = config.deep_link_schemes;
    ctx.window_icon = window_icon();
    return ctx;
}

}  // namespace app_lib
