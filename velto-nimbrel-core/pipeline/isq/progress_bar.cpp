#include "velto-nimbrel-core/pipeline/isq/progress_bar.hpp"

#include "velto-nimbrel-core/utils/progress.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

constexpr std::size_t kWidth = 40;
constexpr auto kMinInterval = std::chrono::milliseconds(50);

std::string hms(std::chrono::seconds s) {
    const long long t = s.count();
    return fmt::format("{:02}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

std::string cells(std::size_t pos, std::size_t len, std::string* filled_part) {
    const std::size_t full = len == 0 ? kWidth : std::min(kWidth, pos * kWidth / len);
    std::string f(full, '#');
    std::string rest;
    if (full < kWidth) {
        rest = ">";
        rest.append(kWidth - full - 1, '-');
    }
    if (filled_part) *filled_part = f;
    return f + rest;
}

}  // namespace

ConsoleBar::ConsoleBar(std::size_t len, std::string_view filled, std::string_view empty, bool hidden)
    : len_(len), filled_(filled), empty_(empty), hidden_(hidden || utils::progress_suppression_depth() > 0) {
    draw(true);
}

ConsoleBar::~ConsoleBar() {
    if (hidden_) return;
    draw(true);
    std::fputs("\n", stderr);
}

void ConsoleBar::inc() {
    pos_.fetch_add(1);
    draw(false);
}

void ConsoleBar::draw(bool force) {
    if (hidden_) return;
    std::unique_lock lock(draw_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_draw_ < kMinInterval) return;
    last_draw_ = now;
    const std::size_t pos = pos_.load();
    std::string filled;
    const std::string bar = cells(pos, len_, &filled);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
    std::chrono::seconds eta{0};
    if (pos > 0 && pos < len_)
        eta = std::chrono::duration_cast<std::chrono::seconds>((now - start_) * double(len_ - pos) / double(pos));
    const std::string text = fmt::format("\r[{}] [\x1b[{}m{}\x1b[{}m{}\x1b[0m] {}/{} ({}s)", hms(secs), filled_,
                                         filled, empty_, bar.substr(filled.size()), pos, len_, eta.count());
    std::fputs(text.c_str(), stderr);
}

}  // namespace velto_nimbrel_core::pipeline::isq
