#pragma once
// Console progress bars on standard error, one line per open bar, redrawn at
// most 24 times a second.
//
//     for (const auto& file : velto_tqdm::tqdm(files)) load(file);
//
// Wrapping a sized range opens a bar whose total is its size; each item taken
// advances it; the end of the loop (the wrapper's destruction) closes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velto_tqdm {

using Clock = std::chrono::system_clock;

enum class BarStyleKind : std::uint8_t { Ascii, Block, Balloon, Pacman, Custom };
struct BarStyle {
    BarStyleKind kind = BarStyleKind::Block;
    std::string custom;  // Custom: the glyphs, the last one a full cell
};

enum class BarColour : std::uint8_t { Red, Green, Yellow, Blue, Magenta, Cyan };

struct BarInfo {
    std::optional<std::uint16_t> width;  // none: the terminal's width
    std::string unit = "it";
    std::optional<std::string> desc;
    BarStyle style;
    double smoothing = 0.3;
    bool clear_on_close = false;
    std::optional<BarColour> colour;
    std::optional<double> rate;  // items per second, after two updates
    std::optional<std::uint64_t> total;
    std::uint64_t n = 0;
    Clock::time_point started = Clock::now();
    Clock::time_point last_update{};  // the epoch: no update yet
};

// Applies `count` items taken at `now`, smoothing the rate.
void update(BarInfo& bar, Clock::time_point now, std::uint64_t count);
// The bar's line at `now`; throws base::Error when `now` is before `started`.
std::string format_bar(const BarInfo& bar, Clock::time_point now);

// Columns and rows of the terminal on standard error; (80, 24) when unknown.
std::pair<std::uint16_t, std::uint16_t> terminal_size();
// Redraws every open bar; throws base::Error on an output error.
void refresh_bars();

namespace detail {
// One open bar of the registry; closing it on destruction.
class Bar {
public:
    explicit Bar(std::optional<std::uint64_t> total);
    ~Bar();
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;
    // One item taken.
    void advance();
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_;
    Clock::time_point next_refresh_{};
    std::uint64_t pending_ = 0;
    static constexpr std::uint64_t kStep = 1;
    static constexpr std::chrono::nanoseconds kMinInterval{41'666'667};
};
// A copy of an open bar's record, for tests.
std::optional<BarInfo> bar_info(std::uint64_t id);
}  // namespace detail

// A sized range whose iteration advances a bar.
template <typename Range>
class Tqdm {
public:
    explicit Tqdm(Range& range) : range_(range), bar_(static_cast<std::uint64_t>(std::size(range))) {}

    class iterator {
    public:
        using Inner = decltype(std::begin(std::declval<Range&>()));
        iterator(Inner it, detail::Bar* bar) : it_(it), bar_(bar) {}
        decltype(auto) operator*() const { return *it_; }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator!=(const iterator& other) const {
            const bool more = it_ != other.it_;
            // An item is taken when the loop finds that one more exists.
            if (more && bar_ != nullptr) bar_->advance();
            return more;
        }

    private:
        Inner it_;
        detail::Bar* bar_;
    };
    iterator begin() { return iterator(std::begin(range_), &bar_); }
    iterator end() { return iterator(std::end(range_), nullptr); }
    std::uint64_t id() const { return bar_.id(); }

private:
    Range& range_;
    detail::Bar bar_;
};

template <typename Range>
Tqdm<Range> tqdm(Range& range) {
    return Tqdm<Range>(range);
}

}  // namespace velto_tqdm
