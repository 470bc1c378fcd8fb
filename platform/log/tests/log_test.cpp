#include "platform/log/log.hpp"
#include "platform/log/thread_destination.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {
using logging::Level;
using logging::LevelFilter;

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// Restores the default configuration after each test.
class Log : public ::testing::Test {
protected:
    void TearDown() override { logging::configure({}); }
};

TEST_F(Log, TargetPrefixRulesMostSpecificWins) {
    logging::Config c;
    c.global = LevelFilter::Debug;
    c.targets = {{"tokenizers", LevelFilter::Warn},
                 {"candle_core", LevelFilter::Warn},
                 {"velto_nimbrel_core", LevelFilter::Info},
                 {"velto_nimbrel_core::engine::logger", LevelFilter::Trace},
                 {"quiet", LevelFilter::Off}};
    logging::configure(c);
    struct Case {
        Level level;
        const char* target;
        bool written;
    };
    const Case cases[] = {
        {Level::Debug, "app_lib::setup::setup_client", true},
        {Level::Trace, "app_lib::setup::setup_client", false},
        {Level::Info, "candle_core", false},
        {Level::Warn, "candle_core", true},
        {Level::Info, "candle_core::quantized", false},
        {Level::Info, "candle_core_extra", true},  // not beneath the rule: a different name
        {Level::Error, "tokenizers::models::bpe", true},
        {Level::Debug, "velto_nimbrel_core::engine", false},
        {Level::Info, "velto_nimbrel_core::engine", true},
        {Level::Trace, "velto_nimbrel_core::engine::logger", true},
        {Level::Trace, "velto_nimbrel_core::engine::logger::inner", true},
        {Level::Error, "quiet::x", false},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(logging::enabled(cs.level, cs.target), cs.written)
            << cs.target << " at " << logging::level_name(cs.level);
    }
}

TEST_F(Log, LineFormat) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    const auto time = std::chrono::system_clock::from_time_t(timegm(&tm));
    const logging::Record r{Level::Info, "app_lib::setup", "Setting up the application", time};
    EXPECT_EQ(logging::format_line(r, nullptr), "[2024-01-05][09:03:07][INFO][app_lib::setup] Setting up the application");
    const logging::LevelColours colours;
    struct Case {
        Level level;
        const char* coloured;
    };
    const Case cases[] = {
        {Level::Error, "[\x1b[31mERROR\x1b[0m]"}, {Level::Warn, "[\x1b[33mWARN\x1b[0m]"},
        {Level::Info, "[\x1b[36mINFO\x1b[0m]"},   {Level::Debug, "[\x1b[32mDEBUG\x1b[0m]"},
        {Level::Trace, "[\x1b[37mTRACE\x1b[0m]"},
    };
    for (const auto& c : cases) {
        const logging::Record rec{c.level, "t", "m", time};
        EXPECT_EQ(logging::format_line(rec, &colours), std::string("[2024-01-05][09:03:07]") + c.coloured + "[t] m");
    }
}

TEST_F(Log, EveryOutputGetsEachRecordAndColoursOnlyWhereAsked) {
    std::FILE* plain = std::tmpfile();
    std::FILE* coloured = std::tmpfile();
    logging::Config c;
    c.global = LevelFilter::Debug;
    auto plain_out = logging::stream_output(plain, false);
    c.outputs = {plain_out, logging::stream_output(coloured, true), plain_out};
    logging::configure(c);
    constexpr std::string_view kLogTarget = "app_lib";
    PV_DEBUG("value {} appended", 42);
    PV_TRACE("dropped");
    const std::string p = contents(plain);
    const std::string q = contents(coloured);
    logging::configure({});
    // Listed twice, written twice.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 2);
    EXPECT_NE(p.find("[DEBUG][app_lib] value 42 appended\n"), std::string::npos);
    EXPECT_EQ(p.find("\x1b["), std::string::npos);
    EXPECT_NE(q.find("[\x1b[32mDEBUG\x1b[0m][app_lib] value 42 appended"), std::string::npos);
    std::fclose(plain);
    std::fclose(coloured);
}

TEST_F(Log, AThreadDestinationTakesOnlyItsThreadsRecordsWhileItLives) {
    std::FILE* main_file = std::tmpfile();
    std::FILE* own_file = std::tmpfile();
    logging::Config c;
    c.global = LevelFilter::Debug;
    c.outputs = {logging::stream_output(main_file, false)};
    logging::configure(c);
    constexpr std::string_view kLogTarget = "velto_nimbrel_core::engine::tool_dispatch";
    {
        logging::Config own;  // Info and above, as a default console
        own.outputs = {logging::stream_output(own_file, false)};
        logging::ThreadDestination scope(own);
        PV_ERROR("Search tool execution failed: {}", "down");
        PV_DEBUG("below the scope's filter");
        std::thread([&] { PV_INFO("from another thread"); }).join();
    }
    PV_INFO("after the scope");
    const std::string m = contents(main_file), o = contents(own_file);
    logging::configure({});
    EXPECT_NE(o.find("[ERROR][velto_nimbrel_core::engine::tool_dispatch] Search tool execution failed: down\n"),
              std::string::npos);
    EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 1) << o;
    EXPECT_EQ(m.find("Search tool execution failed"), std::string::npos);
    EXPECT_NE(m.find("from another thread"), std::string::npos);
    EXPECT_NE(m.find("after the scope"), std::string::npos);
    EXPECT_EQ(m.find("below the scope"), std::string::npos);
    std::fclose(main_file);
    std::fclose(own_file);
}

TEST_F(Log, CaptureSeesRecordsBelowTheFilter) {
    logging::Config c;
    c.global = LevelFilter::Error;
    logging::configure(c);
    constexpr std::string_view kLogTarget = "crate_networking::network::shared";
    logging::Capture capture;
    PV_TRACE("Sending request to {}", "https://host/api/v1/login");
    PV_ERROR("request failed");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::Trace);
    EXPECT_EQ(entries[0].target, kLogTarget);
    EXPECT_TRUE(capture.contains("api/v1/login"));
    EXPECT_FALSE(capture.contains("secret-token"));
}
}  // namespace
