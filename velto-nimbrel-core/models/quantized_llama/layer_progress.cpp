#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unistd.h>

namespace velto_nimbrel_core::models {

namespace {

std::string clock_text(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

LayerProgress::LayerProgress(std::string message, std::shared_ptr<utils::ProgressGroup> group, std::size_t start,
                             std::size_t end)
    : message_(std::move(message)),
      group_(std::move(group)),
      current_(start),
      end_(end),
      length_(end > start ? end - start : 0),
      hidden_(utils::progress_suppression_depth() > 0 || (group_ && group_->hidden()) || !::isatty(2)),
      started_(std::chrono::steady_clock::now()) {}

std::optional<std::size_t> LayerProgress::next() {
    if (current_ < end_) {
        ++position_;
        draw(false);
        return current_++;
    }
    if (!finished_) {
        finished_ = true;
        draw(true);
        if (!hidden_) std::fputc('\n', stderr);
    }
    return std::nullopt;
}

std::string LayerProgress::line() const {
    constexpr std::size_t kWidth = 40;
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const std::size_t filled = length_ ? position_ * kWidth / length_ : kWidth;
    std::string cells(filled, '#');
    if (filled < kWidth) cells += '>' + std::string(kWidth - filled - 1, '-');
    const auto eta = position_ ? elapsed * static_cast<long>(length_ - position_) / static_cast<long>(position_)
                               : std::chrono::steady_clock::duration{};
    return fmt::format("{}: [{}] [{}] {}/{} ({})", message_, clock_text(elapsed), cells, position_, length_,
                       clock_text(eta));
}

void LayerProgress::draw(bool force) {
    if (hidden_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - drawn_ < std::chrono::milliseconds(50)) return;
    drawn_ = now;
    std::fprintf(stderr, "\r\x1b[34m%s\x1b[0m", line().c_str());
    std::fflush(stderr);
}

LayerProgress layer_progress_iter(std::string message, std::shared_ptr<utils::ProgressGroup> group, std::size_t start,
                                  std::size_t end) {
    return LayerProgress(std::move(message), std::move(group), start, end);
}

std::optional<std::size_t> layer_progress_next(LayerProgress& bar) { return bar.next(); }

}  // namespace velto_nimbrel_core::models
