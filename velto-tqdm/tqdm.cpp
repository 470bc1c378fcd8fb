#include "velto-tqdm/tqdm.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace velto_tqdm {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, BarInfo> bars;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<std::uint64_t> next_id{0};

std::vector<std::string> glyphs_of(const BarStyle& style) {
    std::string_view text;
    switch (style.kind) {
        case BarStyleKind::Ascii: text = "0123456789#"; break;
        case BarStyleKind::Block: text = " \xE2\x96\x8F\xE2\x96\x8E\xE2\x96\x8D\xE2\x96\x8C\xE2\x96\x8B\xE2\x96\x8A\xE2\x96\x89\xE2\x96\x88"; break;
        case BarStyleKind::Balloon: text = ".oO@*"; break;
        case BarStyleKind::Pacman: text = "C-"; break;
        case BarStyleKind::Custom: text = style.custom; break;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const int len = std::max(1, base::utf8::sequence_length(static_cast<unsigned char>(text[i])));
        out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string colour_code(BarColour c) {
    static const char* kCodes[] = {"31", "32", "33", "34", "35", "36"};
    return std::string("\x1b[") + kCodes[static_cast<int>(c)] + "m";
}

std::string clock_text(std::uint64_t s) {
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60 % 60, s % 60);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string pad_right(std::string text, std::size_t columns) {
    const std::size_t chars = base::utf8::count_chars(text);
    if (chars < columns) text.append(columns - chars, ' ');
    return text;
}

std::string draw_bar(const BarInfo& bar, double f, std::size_t width) {
    if (bar.style.kind == BarStyleKind::Pacman) {
        const long b = static_cast<long>(width / 3 * 3) - 6;
        if (b <= 0) return std::string(width, ' ');
        const long x = static_cast<long>(2.0 * (f * static_cast<double>(b)));
        const long c = x / 2;
        if (c >= b) return std::string(static_cast<std::size_t>(b), '-');
        std::string dots;
        for (long i = 0; i < b / 3 + 2; ++i) dots += " o ";
        return std::string(static_cast<std::size_t>(c), '-') + "C" + dots.substr(static_cast<std::size_t>(c + 1));
    }
    const std::vector<std::string> g = glyphs_of(bar.style);
    if (g.empty() || width == 0) return std::string(width, ' ');
    const std::size_t m = g.size();
    const auto x = static_cast<std::size_t>(static_cast<double>(m) * (f * static_cast<double>(width)));
    const std::size_t full = std::min(width, x / m);
    std::string out;
    for (std::size_t i = 0; i < full; ++i) out += g.back();
    if (full == width) return out;
    out += g[x % m];
    return pad_right(std::move(out), width);
}

void write_err(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
        throw base::Error("failed to write progress to standard error");
}

// With the registry locked.
void draw_locked(const std::map<std::uint64_t, BarInfo>& bars) {
    if (bars.empty()) return;
    const auto [columns, rows] = terminal_size();
    const Clock::time_point now = Clock::now();
    std::string out = "\x1b[?25l\r";
    std::size_t drawn = 0;
    for (const auto& [id, bar] : bars) {
        if (drawn + 1 >= rows) break;
        out += pad_right(format_bar(bar, now), columns);
        ++drawn;
    }
    if (bars.size() >= rows) out += "\x1b[J ... (more hidden) ...\r";
    if (bars.size() > 1) out += fmt::format("\x1b[{}A", bars.size() - 1);
    out += "\x1b[?25h";
    write_err(out);
}

}  // namespace

void update(BarInfo& bar, Clock::time_point now, std::uint64_t count) {
    if (bar.last_update != Clock::time_point{}) {
        const double d = std::chrono::duration<double>(now - bar.last_update).count();
        if (d > 0) {
            const double instant = static_cast<double>(count) / d;
            bar.rate = bar.rate ? bar.smoothing * instant + (1.0 - bar.smoothing) * *bar.rate : instant;
        }
    }
    bar.last_update = now;
    bar.n += count;
}

std::string format_bar(const BarInfo& bar, Clock::time_point now) {
    const std::string prefix = bar.desc ? *bar.desc + ": " : std::string();
    if (now < bar.started) throw base::Error("second time provided was later than self");
    const auto elapsed_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - bar.started).count());
    const std::string elapsed = clock_text(elapsed_s);
    const std::size_t width = bar.width ? *bar.width : terminal_size().first;
    const std::string rate = bar.rate ? fmt::format("{:.2f}", *bar.rate) : std::string("?");
    if (!bar.total || bar.n > *bar.total)
        return fmt::format("{}{}{} [{}, {}{}/s]", prefix, bar.n, bar.unit, elapsed, rate, bar.unit);
    const std::uint64_t total = *bar.total;
    const std::string remaining =
        bar.rate ? clock_text(static_cast<std::uint64_t>(static_cast<double>(total - bar.n) / *bar.rate)) : "?";
    double f = static_cast<double>(bar.n) / static_cast<double>(total);
    if (std::isnan(f)) f = 0;
    f = std::min(f, 1.0);
    const auto percent = static_cast<unsigned>(f * 100);
    const std::string left = fmt::format("{}{:>3}%|", prefix, percent);
    const std::string right = fmt::format("| {}/{} [{}<{}, {}{}/s]", bar.n, total, elapsed, remaining, rate, bar.unit);
    const std::size_t used = left.size() + right.size();
    const std::size_t b = width > used ? width - used : 0;
    std::string line = left;
    if (bar.colour) line += colour_code(*bar.colour);
    line += draw_bar(bar, f, b);
    if (bar.colour) line += "\x1b[0m";
    return line + right;
}

std::pair<std::uint16_t, std::uint16_t> terminal_size() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
    return {80, 24};
}

void refresh_bars() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    draw_locked(r.bars);
}

namespace detail {

Bar::Bar(std::optional<std::uint64_t> total) : id_(next_id.fetch_add(1)) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        BarInfo info;
        info.total = total;
        r.bars.insert_or_assign(id_, std::move(info));
    }
    try {
        refresh_bars();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

void Bar::advance() {
    ++pending_;
    const Clock::time_point now = Clock::now();
    if (pending_ < kStep || now < next_refresh_) return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.bars.find(id_); it != r.bars.end()) update(it->second, now, pending_);
        pending_ = 0;
    }
    try {
        refresh_bars();
        next_refresh_ = now + std::chrono::duration_cast<Clock::duration>(kMinInterval);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

Bar::~Bar() {
    try {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.bars.find(id_);
        if (it == r.bars.end()) return;
        BarInfo bar = std::move(it->second);
        r.bars.erase(it);
        const Clock::time_point now = Clock::now();
        update(bar, now, pending_);
        std::string out = "\r";
        if (bar.clear_on_close) {
            const std::size_t rest = r.bars.size();
            if (rest > 0) out += fmt::format("\x1b[{}B", rest);
            out += "\x1b[2K";
            if (rest > 0) out += fmt::format("\x1b[{}A", rest);
        } else {
            out += format_bar(bar, now) + "\n";
        }
        write_err(out);
        draw_locked(r.bars);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

std::optional<BarInfo> bar_info(std::uint64_t id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.bars.find(id);
    if (it == r.bars.end()) return std::nullopt;
    return it->second;
}

}  // namespace detail
}  // namespace velto_tqdm
