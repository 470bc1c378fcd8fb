#include "velto-nimbrel-core/utils/tokens.hpp"
#include "velto-nimbrel-core/utils/tests/loading/env_guard.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::utils {
namespace {

using testing::EnvGuard;

TEST(ResolveHfToken, Sources) {
    pv_testing::TempDir home;
    pv_testing::write_text(home / "token", "from-file\n");
    pv_testing::write_text(home / "other", " \xE3\x80\x80spaced\xC2\xA0\t");
    pv_testing::write_text(home / "latin1", "\xFF\xFE");
    const std::string missing = (home / "missing").string();

    struct Case {
        std::string what;
        TokenSource source;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::optional<std::string> expected;
        std::string logged;  // empty: no record
    };
    const std::vector<std::pair<std::string, std::optional<std::string>>> no_vars = {
        {"HF_TOKEN", std::nullopt}, {"HF_HUB_TOKEN", std::nullopt}, {"HF_HOME", home.path().string()}};
    const Case cases[] = {
        {"literal trimmed", {TokenSource::Literal{"  abc\n"}}, {}, "abc", ""},
        {"empty literal", {TokenSource::Literal{""}}, {}, "", ""},
        {"blank literal", {TokenSource::Literal{"   "}}, {}, "", ""},
        {"variable", {TokenSource::EnvironmentVariable{"PV_TEST_TOKEN"}}, {{"PV_TEST_TOKEN", " t1 "}}, "t1", ""},
        {"variable unset", {TokenSource::EnvironmentVariable{"PV_TEST_TOKEN"}}, {{"PV_TEST_TOKEN", std::nullopt}},
         std::nullopt, "Could not load token at \"PV_TEST_TOKEN\", using no HF token."},
        {"variable not unicode", {TokenSource::EnvironmentVariable{"PV_TEST_TOKEN"}}, {{"PV_TEST_TOKEN", "\xFF"}},
         std::nullopt, "Could not load token at \"PV_TEST_TOKEN\""},
        {"file without newline", {TokenSource::File{(home / "token").string()}}, {}, "from-file", ""},
        {"file unicode spaces", {TokenSource::File{(home / "other").string()}}, {}, "spaced", ""},
        {"file not utf8", {TokenSource::File{(home / "latin1").string()}}, {}, std::nullopt, "Could not load token at"},
        {"file missing", {TokenSource::File{missing}}, {}, std::nullopt,
         "Could not load token at \"" + missing + "\", using no HF token."},
        {"default: HF_TOKEN empty wins",
         {TokenSource::HubDefault{}},
         {{"HF_TOKEN", ""}, {"HF_HUB_TOKEN", "hub"}, {"HF_HOME", home.path().string()}},
         "",
         ""},
        {"default: HF_HUB_TOKEN",
         {TokenSource::HubDefault{}},
         {{"HF_TOKEN", std::nullopt}, {"HF_HUB_TOKEN", " hub "}, {"HF_HOME", home.path().string()}},
         "hub",
         ""},
        {"default: HF_TOKEN not unicode skipped",
         {TokenSource::HubDefault{}},
         {{"HF_TOKEN", "\xFF"}, {"HF_HUB_TOKEN", "hub"}, {"HF_HOME", home.path().string()}},
         "hub",
         ""},
        {"default: home file", {TokenSource::HubDefault{}}, no_vars, "from-file", ""},
        {"no token", {TokenSource::NoToken{}}, {{"HF_TOKEN", "ignored"}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env;
        for (const auto& [k, v] : c.env) env.set(k, v);
        pv_testing::LogCapture log;
        EXPECT_EQ(resolve_hf_token(c.source), c.expected);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.entries().empty()) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
            ASSERT_EQ(log.entries().size(), 1u);
            EXPECT_EQ(log.entries()[0].target, "velto_nimbrel_core::utils::tokens");
        }
    }
}

TEST(ResolveHfToken, DefaultWithoutTokenFileLogsItsPath) {
    pv_testing::TempDir home;
    EnvGuard env;
    env.set("HF_TOKEN", std::nullopt);
    env.set("HF_HUB_TOKEN", std::nullopt);
    env.set("HF_HOME", home.path().string());
    pv_testing::LogCapture log;
    EXPECT_EQ(resolve_hf_token({TokenSource::HubDefault{}}), std::nullopt);
    EXPECT_TRUE(log.contains("Could not load token at \"" + (home / "token").string() + "\"")) << log.text();
}

TEST(ResolveHfToken, EmptyTokenIsAnonymousForTheClient) {
    EXPECT_EQ(hub_client_token(std::string()), std::nullopt);
    EXPECT_EQ(hub_client_token(std::nullopt), std::nullopt);
    EXPECT_EQ(hub_client_token(std::string("t")), "t");
}

}  // namespace
}  // namespace velto_nimbrel_core::utils
