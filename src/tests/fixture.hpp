#pragma once
// The application headless on a temporary data folder: the real builder,
// context and command table, with quiet log output, a private runtime folder
// (so that single-instance handling stays within the test) and settings
// whose backend refuses connections. Variables the set-up chain sets are
// restored afterwards.

#include "platform/shell/app.hpp"
#include "platform/shell/store.hpp"
#include "src/lib/app.hpp"
#include "src/lib/context.hpp"
#include "src/settings/settings.hpp"
#include "tools/testing/testing.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace app_testing {

// Sets or unsets variables while it lives.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Settings whose backend is a closed local port: nothing leaves the machine.
inline app_lib::settings::Settings offline_settings() {
    app_lib::settings::Settings s;
    s.api_host = "127.0.0.1:9";
    return s;
}

inline shell::LogSettings quiet_log() {
    shell::LogSettings s = app_lib::log_settings();
    s.outputs = {};
    return s;
}

// A data folder, runtime folder and clean variables for one application.
class Sandbox {
public:
    Sandbox() {
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        std::filesystem::create_directories(data());
        env.set("PV_SHELL_DATA_DIR", data().string());
        env.set("XDG_RUNTIME_DIR", runtime().string());
        env.set("TMPDIR", tmp().string());
        std::filesystem::create_directories(tmp());
        for (const char* v : {"HF_HOME", "HUGGINGFACE_HUB_CACHE"}) env.unset(v);
        app_lib::settings::install(offline_settings());
    }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path runtime() const { return dir_.path() / "run"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    const std::filesystem::path& root() const { return dir_.path(); }
    ScopedEnv env;

private:
    pv_testing::TempDir dir_;
};

inline shell::RunOptions headless(std::vector<std::string> args = {"pictova"}) {
    shell::RunOptions o;
    o.args = std::move(args);
    o.mode = shell::RunMode::Headless;
    return o;
}

// The application as the program builds it, headless, not yet started.
struct TestApp {
    shell::App app;
    shell::AppHandle handle;
    TestApp() : app(build()), handle(app.handle()) {}
    static shell::App build() {
        shell::Builder builder = app_lib::make_builder();
        builder.plugin(shell::log_plugin(quiet_log()));
        return builder.build(app_lib::generated_context(), headless());
    }
    shell::Answer invoke(std::string_view command, std::string_view payload = "{}",
                         shell::Caller caller = {}) const {
        return handle.invoke(caller, command, payload);
    }
};

// Started: the set-up chain has run.
struct StartedApp : TestApp {
    StartedApp() { app.start(); }
};

}  // namespace app_testing
