#pragma once
// The console bar of the quantisation pass and of UQFF writing and reading:
// "[{elapsed_precise}] [{bar:40.<filled>/<empty>}] {pos}/{len} ({eta})" with
// the characters "#>-", drawn on standard error at most 20 times a second.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace velto_nimbrel_core::pipeline::isq {

class ConsoleBar {
public:
    // `filled` and `empty` are ANSI colour codes ("36" cyan, "34" blue, ...).
    // A hidden bar counts but never draws; it is hidden whenever a silent
    // load runs at the time it is made.
    ConsoleBar(std::size_t len, std::string_view filled, std::string_view empty, bool hidden = false);
    ~ConsoleBar();
    ConsoleBar(const ConsoleBar&) = delete;
    ConsoleBar& operator=(const ConsoleBar&) = delete;

    // Safe from several threads.
    void inc();
    std::size_t position() const { return pos_.load(); }
    bool hidden() const { return hidden_; }

private:
    void draw(bool force);
    std::size_t len_;
    std::string filled_, empty_;
    bool hidden_;
    std::atomic<std::size_t> pos_{0};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex draw_mutex_;
    std::chrono::steady_clock::time_point last_draw_{};
};

// The colours of the two bar kinds.
inline constexpr std::string_view kPassFilled = "36", kPassEmpty = "34";      // cyan/blue
inline constexpr std::string_view kUqffFilled = "31", kUqffEmpty = "35";      // red/magenta

}  // namespace velto_nimbrel_core::pipeline::isq
