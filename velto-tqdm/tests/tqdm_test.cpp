// Progress lines at fixed times and widths, rate smoothing, and a wrapped loop.

#include "velto-tqdm/tqdm.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace velto_tqdm;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point(seconds(1'700'000'000));
const std::string kFull = "\xE2\x96\x88";

BarInfo bar(std::optional<std::uint64_t> total, std::uint64_t n, std::optional<double> rate, std::uint16_t width = 80) {
    BarInfo b;
    b.total = total;
    b.n = n;
    b.rate = rate;
    b.width = width;
    b.started = kStart;
    return b;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Tqdm, FormatBarLines) {
    BarInfo described = bar(std::nullopt, 7, 3.5);
    described.desc = "load";
    BarInfo pacman = bar(10, 5, std::nullopt, 40);
    pacman.style.kind = BarStyleKind::Pacman;
    BarInfo coloured = bar(10, 10, 1.0, 40);
    coloured.colour = BarColour::Green;
    struct Case {
        std::string name;
        BarInfo bar;
        std::chrono::seconds after;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"the example", bar(100, 42, 12.345), seconds(3),
         " 42%|" + repeat(kFull, 17) + "\xE2\x96\x8B" + std::string(24, ' ') + "| 42/100 [00:03<00:04, 12.35it/s]"},
        {"a quarter of ten columns", bar(100, 25, std::nullopt, 10 + 5 + 25), seconds(0),
         " 25%|" + repeat(kFull, 2) + "\xE2\x96\x8C" + std::string(7, ' ') + "| 25/100 [00:00<?, ?it/s]"},
        {"complete", bar(4, 4, 2.0, 20 + 5 + 29), seconds(2), "100%|" + repeat(kFull, 20) + "| 4/4 [00:02<00:00, 2.00it/s]"},
        {"no total", described, seconds(2), "load: 7it [00:02, 3.50it/s]"},
        {"past the total", bar(3, 5, std::nullopt), seconds(1), "5it [00:01, ?it/s]"},
        {"narrow terminal", bar(100, 50, std::nullopt, 10), seconds(0), " 50%|| 50/100 [00:00<?, ?it/s]"},
        {"an hour less a second", bar(std::nullopt, 0, std::nullopt), seconds(3599), "0it [59:59, ?it/s]"},
        {"an hour", bar(std::nullopt, 0, std::nullopt), seconds(3600), "0it [01:00:00, ?it/s]"},
        {"a hundred hours", bar(std::nullopt, 0, std::nullopt), seconds(360000), "0it [100:00:00, ?it/s]"},
        {"zero total", bar(0, 0, std::nullopt, 30), seconds(0), "  0%|" + std::string(3, ' ') + "| 0/0 [00:00<?, ?it/s]"},
        {"pacman", pacman, seconds(0), " 50%|---Co  o  o | 5/10 [00:00<?, ?it/s]"},
        {"colour", coloured, seconds(1), "100%|\x1b[32m" + repeat(kFull, 4) + "\x1b[0m| 10/10 [00:01<00:00, 1.00it/s]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_bar(c.bar, kStart + c.after), c.line);
    }
    EXPECT_EQ(base::utf8::count_chars(cases[0].line), 80u);
    EXPECT_THROW(format_bar(bar(1, 0, std::nullopt), kStart - seconds(1)), base::Error);
}

TEST(Tqdm, UpdateSmoothsTheRate) {
    BarInfo b = bar(100, 0, std::nullopt);
    update(b, kStart + seconds(1), 1);
    EXPECT_EQ(b.rate, std::nullopt);  // the first update only sets the time
    update(b, kStart + seconds(2), 10);
    EXPECT_DOUBLE_EQ(*b.rate, 10.0);
    update(b, kStart + seconds(4), 40);
    EXPECT_DOUBLE_EQ(*b.rate, 0.3 * 20.0 + 0.7 * 10.0);
    EXPECT_EQ(b.n, 51u);
}

TEST(Tqdm, WrappedLoopOpensAndClosesItsBar) {
    std::vector<int> items = {1, 2, 3};
    std::uint64_t id = 0;
    int sum = 0;
    {
        auto wrapped = tqdm(items);
        id = wrapped.id();
        ASSERT_TRUE(detail::bar_info(id));
        EXPECT_EQ(detail::bar_info(id)->total, 3u);
        for (int x : wrapped) sum += x;
        // The first item always updates the bar.
        EXPECT_GE(detail::bar_info(id)->n, 1u);
    }
    EXPECT_EQ(sum, 6);
    EXPECT_FALSE(detail::bar_info(id));
}

}  // namespace
