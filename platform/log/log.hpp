#pragma once
// The system's single log facade.
//
// Each record has a level, a module-path target (the namespace of the code that
// writes it, e.g. "velto_nimbrel_core::engine::logger") and a message built
// with {fmt}. A file that logs declares its target once:
//
//     namespace { constexpr std::string_view kLogTarget = "app_lib::setup::setup_store"; }
//     ...
//     PV_INFO("Opened store {}", name);
//
// Secrets (passwords, tokens, client secrets) are never passed to the log.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter admits every level up to and including its own; Off admits none.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

// ANSI colour of a level name on a terminal.
enum class Colour { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct LevelColours {
    Colour error = Colour::Red;
    Colour warn = Colour::Yellow;
    Colour info = Colour::Cyan;
    Colour debug = Colour::Green;
    Colour trace = Colour::White;
};

// "[2024-01-31][09:05:07][INFO][app_lib::setup] message", the level name
// wrapped in its ANSI colour when `colours` is given.
std::string format_line(const Record& record, const LevelColours* colours);

class Output {
public:
    virtual ~Output() = default;
    virtual void write(const Record& record, const LevelColours& colours) = 0;
    virtual void flush() {}
};

// Standard output or standard error; colours only when the stream is a terminal.
std::shared_ptr<Output> stdout_output();
std::shared_ptr<Output> stderr_output();
// A stream with colours forced on or off (for tests).
std::shared_ptr<Output> stream_output(std::FILE* stream, bool colours);
// Appends to a file, created with its parent folder when missing; never coloured.
std::shared_ptr<Output> file_output(const std::filesystem::path& path);

struct Config {
    LevelFilter global = LevelFilter::Info;
    // Target prefix rules: a rule applies to its target and everything beneath
    // it in the module path ("a::b" covers "a::b" and "a::b::c", not "a::bc").
    // The most specific matching rule wins.
    std::vector<std::pair<std::string, LevelFilter>> targets;
    LevelColours colours;
    std::vector<std::shared_ptr<Output>> outputs;
};

// Replaces the configuration. Until the first call records go to standard
// error at Info and above.
void configure(Config config);
// Installs `config` only when nothing was configured before; whether it did.
bool configure_if_unset(Config config);

// Filter directives "level" or "target=level" separated by commas, as set in
// an environment variable; directives that do not parse are skipped.
std::vector<std::pair<std::string, LevelFilter>> parse_directives(std::string_view text);
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// Whether a record of this level and target would be written (or captured).
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);

void flush();

// Collects every record written while it lives, at every level and whatever
// the filters say, so that tests can check what was (or was never) logged.
class Capture {
public:
    struct Entry {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> entries() const;
    // All messages (with their targets), one line each.
    std::string text() const;
    bool contains(std::string_view needle) const;

private:
    friend void write(Level, std::string_view, std::string_view);
    void add(Level level, std::string_view target, std::string_view message);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace logging

#define PV_LOG(level, target, ...)                                   \
    do {                                                             \
        if (::logging::enabled((level), (target)))                   \
            ::logging::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define PV_ERROR(...) PV_LOG(::logging::Level::Error, kLogTarget, __VA_ARGS__)
#define PV_WARN(...) PV_LOG(::logging::Level::Warn, kLogTarget, __VA_ARGS__)
#define PV_INFO(...) PV_LOG(::logging::Level::Info, kLogTarget, __VA_ARGS__)
#define PV_DEBUG(...) PV_LOG(::logging::Level::Debug, kLogTarget, __VA_ARGS__)
#define PV_TRACE(...) PV_LOG(::logging::Level::Trace, kLogTarget, __VA_ARGS__)
