#include "velto-nimbrel-core/pipeline/hf/hf.hpp"

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace velto_nimbrel_core::pipeline::hf {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::hf";
namespace fs = std::filesystem;

std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> profile_dir() {
    if (auto home = unicode_env("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

// An empty path has nothing to create.
std::error_code create_all(const fs::path& dir) {
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    return ec;
}

}  // namespace

fs::path hf_home_dir() {
    fs::path dir;
    if (auto value = unicode_env("HF_HOME")) {
        dir = *value;
    } else {
        auto profile = profile_dir();
        if (!profile) throw HomeDirectoryMissing();
        dir = *profile / ".cache" / "huggingface";
    }
    if (auto ec = create_all(dir))
        PV_WARN("Could not create Hugging Face home directory `{}`: {}", dir.string(), ec.message());
    return dir;
}

std::optional<fs::path> hf_hub_cache_dir() {
    fs::path dir;
    if (auto value = unicode_env("HF_HUB_CACHE")) {
        dir = *value;
    } else {
        try {
            dir = hf_home_dir() / "hub";
        } catch (const HomeDirectoryMissing&) {
            return std::nullopt;
        }
    }
    if (auto ec = create_all(dir))
        PV_WARN("Could not create Hugging Face hub cache directory `{}`: {}", dir.string(), ec.message());
    return dir;
}

}  // namespace velto_nimbrel_core::pipeline::hf
