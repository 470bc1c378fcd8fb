#include "platform/log/log.hpp"
#include "platform/log/thread_destination.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <shared_mutex>

namespace logging {
namespace {

struct State {
    std::shared_mutex mutex;
    Config config;
    std::atomic<int> max_level{static_cast<int>(LevelFilter::Info)};
    std::atomic<int> captures{0};
    bool configured = false;
    std::mutex capture_mutex;
    std::vector<Capture*> capture_list;
};

Config default_config() {
    Config c;
    c.outputs.push_back(stderr_output());
    return c;
}

State& state() {
    // Never destroyed: threads may log while the process exits.
    static State* s = [] {
        auto* st = new State;
        st->config = default_config();
        return st;
    }();
    return *s;
}

int max_filter(const Config& c) {
    int m = static_cast<int>(c.global);
    for (const auto& [prefix, filter] : c.targets) m = std::max(m, static_cast<int>(filter));
    return m;
}

bool covers(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

LevelFilter filter_for(const Config& c, std::string_view target) {
    LevelFilter f = c.global;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, filter] : c.targets) {
        if (covers(prefix, target) && (!found || prefix.size() >= best)) {
            best = prefix.size();
            f = filter;
            found = true;
        }
    }
    return f;
}

bool admitted(const Config& c, Level level, std::string_view target) {
    return static_cast<int>(level) <= static_cast<int>(filter_for(c, target));
}

const char* ansi(Colour c) {
    switch (c) {
        case Colour::Black: return "\x1b[30m";
        case Colour::Red: return "\x1b[31m";
        case Colour::Green: return "\x1b[32m";
        case Colour::Yellow: return "\x1b[33m";
        case Colour::Blue: return "\x1b[34m";
        case Colour::Magenta: return "\x1b[35m";
        case Colour::Cyan: return "\x1b[36m";
        case Colour::White: return "\x1b[37m";
    }
    return "";
}

Colour colour_of(Level level, const LevelColours& c) {
    switch (level) {
        case Level::Error: return c.error;
        case Level::Warn: return c.warn;
        case Level::Info: return c.info;
        case Level::Debug: return c.debug;
        case Level::Trace: return c.trace;
    }
    return c.info;
}

class StreamOutput final : public Output {
public:
    StreamOutput(std::FILE* stream, bool colours) : stream_(stream), colours_(colours) {}
    void write(const Record& record, const LevelColours& colours) override {
        std::string line = format_line(record, colours_ ? &colours : nullptr);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        std::fflush(stream_);
    }

private:
    std::mutex mutex_;
    std::FILE* stream_;
    bool colours_;
};

class FileOutput final : public Output {
public:
    explicit FileOutput(const std::filesystem::path& path) {
        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        file_ = std::fopen(path.c_str(), "ae");
    }
    ~FileOutput() override {
        if (file_) std::fclose(file_);
    }
    void write(const Record& record, const LevelColours&) override {
        if (!file_) return;
        std::string line = format_line(record, nullptr);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        if (file_) std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_line(const Record& record, const LevelColours* colours) {
    const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string level(level_name(record.level));
    if (colours) level = std::string(ansi(colour_of(record.level, *colours))) + level + "\x1b[0m";
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, record.target, record.message);
}

std::shared_ptr<Output> stream_output(std::FILE* stream, bool colours) {
    return std::make_shared<StreamOutput>(stream, colours);
}
std::shared_ptr<Output> stdout_output() { return stream_output(stdout, ::isatty(STDOUT_FILENO) == 1); }
std::shared_ptr<Output> stderr_output() { return stream_output(stderr, ::isatty(STDERR_FILENO) == 1); }
std::shared_ptr<Output> file_output(const std::filesystem::path& path) { return std::make_shared<FileOutput>(path); }

void configure(Config config) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.max_level.store(max_filter(config), std::memory_order_relaxed);
    s.config = std::move(config);
    s.configured = true;
}

bool configure_if_unset(Config config) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.configured) return false;
    s.max_level.store(max_filter(config), std::memory_order_relaxed);
    s.config = std::move(config);
    s.configured = true;
    return true;
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    static const std::pair<std::string_view, LevelFilter> names[] = {
        {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [name, filter] : names)
        if (lower == name) return filter;
    return std::nullopt;
}

std::vector<std::pair<std::string, LevelFilter>> parse_directives(std::string_view text) {
    std::vector<std::pair<std::string, LevelFilter>> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view d = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (d.empty()) continue;
        const auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level_filter(d)) out.emplace_back("", *level);
            else if (d.find_first_of(" \t") == std::string_view::npos) out.emplace_back(std::string(d), LevelFilter::Trace);
            continue;
        }
        const std::string_view target = d.substr(0, eq);
        if (auto level = parse_level_filter(d.substr(eq + 1)); level && !target.empty())
            out.emplace_back(std::string(target), *level);
    }
    return out;
}

namespace {
// This thread's own destination while a ThreadDestination lives.
thread_local const Config* t_destination = nullptr;
}  // namespace

ThreadDestination::ThreadDestination(Config config) : config_(std::move(config)), previous_(t_destination) {
    t_destination = &config_;
}

ThreadDestination::~ThreadDestination() {
    for (const auto& out : config_.outputs) out->flush();
    t_destination = previous_;
}

bool enabled(Level level, std::string_view target) {
    State& s = state();
    if (s.captures.load(std::memory_order_relaxed) > 0) return true;
    if (t_destination) return admitted(*t_destination, level, target);
    if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(s.mutex);
    return admitted(s.config, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    State& s = state();
    if (s.captures.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(s.capture_mutex);
        for (Capture* c : s.capture_list) c->add(level, target, message);
    }
    if (const Config* own = t_destination) {
        if (!admitted(*own, level, target)) return;
        const Record record{level, target, message, std::chrono::system_clock::now()};
        for (const auto& out : own->outputs) out->write(record, own->colours);
        return;
    }
    std::shared_lock lock(s.mutex);
    if (!admitted(s.config, level, target)) return;
    const Record record{level, target, message, std::chrono::system_clock::now()};
    for (const auto& out : s.config.outputs) out->write(record, s.config.colours);
}

void flush() {
    State& s = state();
    std::shared_lock lock(s.mutex);
    for (const auto& out : s.config.outputs) out->flush();
}

Capture::Capture() {
    State& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture_list.push_back(this);
    s.captures.fetch_add(1);
}

Capture::~Capture() {
    State& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture_list.erase(std::remove(s.capture_list.begin(), s.capture_list.end(), this), s.capture_list.end());
    s.captures.fetch_sub(1);
}

void Capture::add(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, std::string(target), std::string(message)});
}

std::vector<Capture::Entry> Capture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::string Capture::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : entries_) {
        out += fmt::format("[{}][{}] {}\n", level_name(e.level), e.target, e.message);
    }
    return out;
}

bool Capture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

}  // namespace logging
