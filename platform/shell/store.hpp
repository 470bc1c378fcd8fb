#pragma once
// Key-value store files: one JSON object per file in the application data
// folder. Every open of a name in a process gives the same in-memory store;
// `set` schedules an automatic save shortly afterwards, `save` writes now.
// Files are written through a temporary file and a rename, readable by the
// user only, in a folder readable by the user only.

#include "platform/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class StoreError : public base::Error {
public:
    enum class Kind {
        Io,           // the file could not be read or written
        Json,         // the content is not JSON
        NotAnObject,  // the content is JSON but not an object of keys
        Value,        // a value given to `set` is not JSON
        Path,         // the name leaves the application data folder
        NoPlugin,     // the store plugin is not registered
    };
    StoreError(Kind kind, std::string path, std::string detail);
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const std::string& detail() const { return detail_; }
    // The variant and its fields, for logs: `Io { path: "/x/.a.dat", message: "No such file or directory" }`.
    std::string debug() const;

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

class Store {
public:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& name() const;
    const std::filesystem::path& path() const;

    // Values are JSON text.
    std::optional<std::string> get(std::string_view key) const;
    // Throws StoreError (Value) when `json` is not one JSON value.
    void set(std::string_view key, std::string_view json);
    bool has(std::string_view key) const;
    bool remove(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, std::string>> entries() const;
    std::size_t length() const;

    // Reads the file again; throws StoreError when it is missing or not a JSON
    // object, leaving the values in memory as they were.
    void reload();
    // Writes every value now; throws StoreError.
    void save();
    // Saves now when an automatic save is still pending (at exit).
    void flush();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
