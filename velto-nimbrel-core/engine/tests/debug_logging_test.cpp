#include "velto-nimbrel-core/engine/debug_logging.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::engine {
namespace {

using utils::testing::EnvGuard;
using logging::LevelFilter;

TEST(EngineDebugLogging, NimbrelDebugValues) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{"1", true},      {"10", true},     {"01", true}, {"yes1", true}, {"true", false},
                          {"yes", false},   {"0", false},     {"", false},  {std::nullopt, false},
                          {"\xFF" "1", false}};
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("NIMBREL_DEBUG", c.value);
        EXPECT_EQ(nimbrel_debug_from_env(), c.on) << c.value.value_or("<unset>");
    }
}

TEST(EngineDebugLogging, Directives) {
    struct Case {
        bool debug;
        std::optional<std::string> directives;
        LevelFilter global;
        std::vector<std::pair<std::string, LevelFilter>> targets;
    };
    const Case cases[] = {
        {true, std::nullopt, LevelFilter::Debug, {{"audio", LevelFilter::Warn}}},
        {false, "", LevelFilter::Info, {{"audio", LevelFilter::Warn}}},
        {false, "=bogus,,x=nolevel", LevelFilter::Info, {{"audio", LevelFilter::Warn}}},
        {true, "velto_nimbrel_core::engine=trace", LevelFilter::Off,
         {{"velto_nimbrel_core::engine", LevelFilter::Trace}, {"audio", LevelFilter::Warn}}},
        {true, "warn, a=debug", LevelFilter::Warn, {{"a", LevelFilter::Debug}, {"audio", LevelFilter::Warn}}},
    };
    for (const auto& c : cases) {
        const auto config = engine_logging_config(c.debug, c.directives);
        EXPECT_EQ(config.global, c.global) << c.directives.value_or("<unset>");
        EXPECT_EQ(config.targets, c.targets) << c.directives.value_or("<unset>");
    }
}

TEST(EngineDebugLogging, HostConfigurationWinsAndFlagFollowsLatestCall) {
    logging::Config host;
    host.global = LevelFilter::Warn;
    logging::configure(host);
    EnvGuard env;
    env.set("NIMBREL_DEBUG", "1");
    init_engine_logging();
    EXPECT_TRUE(engine_debug_enabled());
    EXPECT_FALSE(logging::enabled(logging::Level::Info, "velto_nimbrel_core::engine"));
    env.set("NIMBREL_DEBUG", "0");
    init_engine_logging();
    EXPECT_FALSE(engine_debug_enabled());
    EXPECT_FALSE(logging::enabled(logging::Level::Info, "velto_nimbrel_core::engine"));
}

}  // namespace
}  // namespace velto_nimbrel_core::engine
