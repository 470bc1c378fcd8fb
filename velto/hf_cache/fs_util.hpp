#pragma once
// Small file-system readers shared by the hub-cache operations: none throws.

#include "platform/base/utf8.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::hf_cache::detail {

namespace fs = std::filesystem;

// A name or path as text, invalid sequences replaced.
inline std::string text_of(const fs::path& p) { return base::utf8::to_valid_lossy(p.native()); }

inline bool is_dir(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline bool is_regular(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline bool is_link(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// Readable when links are followed to their end.
inline bool resolves(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}
// Size following links; 0 when it cannot be read.
inline std::uint64_t size_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Extension after the last dot; none for a name without a dot, a name whose
// only dot leads, and "..".
inline std::optional<std::string> extension_of(const std::string& name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}
inline std::string stem_of(const std::string& name) {
    if (!extension_of(name)) return name;
    return name.substr(0, name.rfind('.'));
}

// Each entry of `dir` in listing order: f(name, path). False when the listing
// cannot be opened.
template <typename F>
bool for_each_entry(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        f(it->path().filename().native(), it->path());
    }
    return true;
}

}  // namespace velto::hf_cache::detail
