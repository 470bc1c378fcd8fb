#include "platform/shell/scope.hpp"

#include "platform/base/error.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Canonical when it exists (links resolved), else lexically normal.
fs::path normal_form(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal();
    return canonical;
}

bool is_within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

}  // namespace

void FsScope::add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void FsScope::allow_directory(const fs::path& dir, bool recursive) {
    if (!dir.is_absolute()) base::fail("scope folder `{}` is not an absolute path", dir.string());
    fs::path normal = normal_form(dir);
    add({normal, Entry::File});
    add({normal, recursive ? Entry::Tree : Entry::Children});
}

void FsScope::allow_file(const fs::path& file) {
    if (!file.is_absolute()) base::fail("scope file `{}` is not an absolute path", file.string());
    add({normal_form(file), Entry::File});
}

void FsScope::allow_pattern(std::string_view pattern, const PathVariables& variables) {
    std::string text(pattern);
    if (text.starts_with("$")) {
        auto end = text.find('/');
        std::string name = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        auto it = variables.find(name);
        if (it == variables.end()) base::fail("unknown variable `${}` in scope pattern `{}`", name, pattern);
        text = it->second.string() + (end == std::string::npos ? "" : text.substr(end));
    }
    auto kind = Entry::File;
    if (text.ends_with("/**")) {
        kind = Entry::Tree;
        text.resize(text.size() - 3);
    } else if (text.ends_with("/*")) {
        kind = Entry::Children;
        text.resize(text.size() - 2);
    }
    if (text.find_first_of("*?[") != std::string::npos)
        base::fail("scope pattern `{}` has wildcards this scope does not take", pattern);
    fs::path base_path(text.empty() ? "/" : text);
    if (!base_path.is_absolute()) base::fail("scope pattern `{}` is not an absolute path", pattern);
    base_path = normal_form(base_path);
    if (kind != Entry::File && base_path == base_path.root_path())
        base::fail("scope pattern `{}` would allow the whole disk", pattern);
    add({base_path, kind});
}

bool FsScope::is_allowed(const fs::path& path) const {
    if (!path.is_absolute()) return false;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return false;
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        switch (e.kind) {
            case Entry::File:
                if (canonical == e.path) return true;
                break;
            case Entry::Children:
                if (canonical.parent_path() == e.path) return true;
                break;
            case Entry::Tree:
                if (canonical != e.path && is_within(canonical, e.path)) return true;
                break;
        }
    }
    return false;
}

}  // namespace shell
