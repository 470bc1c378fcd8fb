#pragma once
// The file-system scope: the folders and files that the local-file protocol
// may serve and the file-system plugin may reach. Paths are made canonical
// (links and ".." resolved) before they are matched, so nothing outside the
// allowed folders is reached through a link or a relative step.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Values of the scope variables ("APPDATA" → "/home/u/.local/share/ai.x").
using PathVariables = std::map<std::string, std::filesystem::path, std::less<>>;

class FsScope {
public:
    // `dir` must be absolute. Recursive: everything below it; otherwise its
    // direct children. Throws base::Error for a relative path.
    void allow_directory(const std::filesystem::path& dir, bool recursive);
    void allow_file(const std::filesystem::path& file);
    // "$APPDATA/**", "$APPDATA/*", "$APPDATA" or an absolute path. Throws
    // base::Error for an unknown variable, a relative path, or a pattern that
    // would cover the whole disk ("*/**", "/**").
    void allow_pattern(std::string_view pattern, const PathVariables& variables);

    // Whether `path` (absolute, existing) lies in the scope once canonical.
    bool is_allowed(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::filesystem::path path;
        enum { File, Children, Tree } kind;
    };
    void add(Entry entry);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace shell
