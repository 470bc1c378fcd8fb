#pragma once
// A temporary hub cache named by HUGGINGFACE_HUB_CACHE, and the hub-cache
// log records written while a test runs.

#include "tools/testing/testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto_testing {

namespace fs = std::filesystem;

class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct CacheFixture {
    pv_testing::TempDir dir;
    EnvVar hub{"HUGGINGFACE_HUB_CACHE"}, home{"HF_HOME"};
    CacheFixture() {
        fs::create_directories(cache());
        hub.set(cache().string());
        home.unset();
    }
    fs::path cache() const { return dir.path() / "hub"; }
    fs::path model(const std::string& folder) const { return cache() / folder; }
    // A file of `size` bytes (parents made).
    static void file(const fs::path& p, std::size_t size = 0) {
        fs::create_directories(p.parent_path());
        pv_testing::write_text(p, std::string(size, 'x'));
    }
    static void link(const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }
};

// The messages of one target, in order.
inline std::vector<std::string> messages(const logging::Capture& log, std::string_view target = "velto::hf_cache") {
    std::vector<std::string> out;
    for (const auto& e : log.entries())
        if (e.target == target) out.push_back(e.message);
    return out;
}

}  // namespace velto_testing
