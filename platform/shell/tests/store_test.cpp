#include "platform/shell/store.hpp"
#include "platform/shell/tests/fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

using namespace shell_testing;
namespace fs = std::filesystem;

shell::App store_app(std::chrono::milliseconds delay = std::chrono::milliseconds(20)) {
    shell::Builder b;
    b.plugin(shell::store_plugin({.autosave_delay = delay}));
    auto app = b.build(test_context(), headless());
    app.start();
    return app;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Store, OneSharedStorePerNameSavedAfterTheDelay) {
    DataDir dir;
    auto app = store_app();
    auto a = app.handle().store(".settings.test.dat");
    auto b = app.handle().store(".settings.test.dat");
    EXPECT_EQ(a.get(), b.get());
    a->set("buildTimestamp", R"("240131090507")");
    EXPECT_EQ(b->get("buildTimestamp"), R"("240131090507")");  // seen before any save
    const fs::path file = dir.path() / ".settings.test.dat";
    ASSERT_TRUE(pv_testing::eventually([&] { return fs::exists(file); }));
    EXPECT_EQ(nlohmann::json::parse(pv_testing::read_text(file)), nlohmann::json::parse(R"({"buildTimestamp":"240131090507"})"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir.path()), 0700u);
}

TEST(Store, MakesAnOpenDataFolderPrivate) {
    DataDir dir;
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    auto app = store_app();
    auto s = app.handle().store(".pictova.dat");
    s->set("login_response", R"({"access_token":"t"})");
    s->save();
    EXPECT_EQ(mode_of(dir.path()), 0700u);
    EXPECT_EQ(mode_of(dir.path() / ".pictova.dat"), 0600u);
}

// Temporaries of writes that a killed process left are removed when the store
// opens; other files that merely look alike stay.
TEST(Store, OpeningRemovesStaleTemporaries) {
    DataDir dir;
    pv_testing::write_text(dir.path() / ".pictova.dat", R"({"installation_id":"kept"})");
    const std::vector<std::string> stale = {"..pictova.dat.tmp-0123456789abcdef", "..pictova.dat.tmp-fedcba9876543210"};
    const std::vector<std::string> kept = {"..pictova.dat.tmp-notours", "..other.dat.tmp-0123456789abcdef",
                                           ".pictova.dat.tmp-0123456789abcdef"};
    for (const auto& name : stale) pv_testing::write_text(dir.path() / name, std::string(4096, '{'));
    for (const auto& name : kept) pv_testing::write_text(dir.path() / name, "x");
    const fs::path victim = dir.path() / "victim";
    pv_testing::write_text(victim, "keep");
    fs::create_symlink(victim, dir.path() / "..pictova.dat.tmp-00000000000000aa");
    auto app = store_app();
    auto s = app.handle().store(".pictova.dat");
    EXPECT_EQ(s->get("installation_id"), R"("kept")");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_EQ(pv_testing::read_text(victim), "keep");
}

TEST(Store, ReloadsAcrossRunsAndReportsMissingOrDamagedFiles) {
    DataDir dir;
    {
        auto app = store_app(std::chrono::hours(1));
        auto s = app.handle().store(".pictova.dat");
        try {
            s->reload();
            FAIL() << "reload of a missing file succeeded";
        } catch (const shell::StoreError& e) {
            EXPECT_EQ(e.kind(), shell::StoreError::Kind::Io);
            EXPECT_TRUE(e.debug().starts_with("Io { path: \"")) << e.debug();
        }
        s->set("installation_id", R"("0b7c3f2e-0000-4000-8000-000000000000")");
        s->set("login_response", R"({"user":{"id":1},"access_token":"t"})");
        // The pending save is written when the application ends.
    }
    {
        auto app = store_app();
        auto s = app.handle().store(".pictova.dat");
        EXPECT_NO_THROW(s->reload());
        EXPECT_EQ(s->get("installation_id"), R"("0b7c3f2e-0000-4000-8000-000000000000")");
        EXPECT_EQ(s->keys(), (std::vector<std::string>{"installation_id", "login_response"}));
    }
    pv_testing::write_text(dir.path() / ".artworks.test.dat", "[1,2");
    pv_testing::write_text(dir.path() / ".array.test.dat", "[1,2]");
    auto app = store_app();
    for (auto [name, kind] : {std::pair{".artworks.test.dat", shell::StoreError::Kind::Json},
                              std::pair{".array.test.dat", shell::StoreError::Kind::NotAnObject}}) {
        auto s = app.handle().store(name);
        EXPECT_EQ(s->length(), 0u);
        try {
            s->reload();
            ADD_FAILURE() << name << " reloaded";
        } catch (const shell::StoreError& e) {
            EXPECT_EQ(e.kind(), kind);
        }
        s->set("artworks", "[]");
        s->save();
        EXPECT_EQ(pv_testing::read_text(dir.path() / name), "{\n  \"artworks\": []\n}");
    }
}

TEST(Store, RefusesNamesOutsideTheDataFolderAndValuesThatAreNotJson) {
    DataDir dir;
    auto app = store_app();
    for (const char* name : {"../escape.dat", "/etc/passwd", "a/../../b", ""})
        EXPECT_THROW(app.handle().store(name), shell::StoreError) << name;
    auto s = app.handle().store("sub/ok.dat");
    EXPECT_THROW(s->set("k", "{broken"), shell::StoreError);
    s->set("k", "1");
    EXPECT_TRUE(s->remove("k"));
    EXPECT_FALSE(s->has("k"));
}

TEST(Store, WithoutThePluginOpeningFails) {
    DataDir dir;
    shell::Builder b;
    auto app = b.build(test_context(), headless());
    EXPECT_THROW(app.handle().store(".x.dat"), shell::StoreError);
}

TEST(Store, PageReachesTheSameStoreThroughTheBridge) {
    DataDir dir;
    auto app = store_app();
    auto native = app.handle().store(".pictova.dat");
    native->set("login_response", R"({"user":{"name":"Ada"},"access_token":"secret"})");
    auto h = app.handle();
    EXPECT_TRUE(h.invoke({}, "plugin:store|load", R"({"path":".pictova.dat"})").ok);
    EXPECT_EQ(h.invoke({}, "plugin:store|get", R"({"path":".pictova.dat","key":"login_response"})").json,
              R"([{"user":{"name":"Ada"},"access_token":"secret"},true])");
    EXPECT_EQ(h.invoke({}, "plugin:store|get", R"({"path":".pictova.dat","key":"none"})").json, "[null,false]");
    EXPECT_TRUE(h.invoke({}, "plugin:store|set", R"({"path":".pictova.dat","key":"k","value":[1]})").ok);
    EXPECT_EQ(native->get("k"), "[1]");
    auto refused = h.invoke({}, "plugin:store|save", R"({"path":".pictova.dat"})");
    EXPECT_EQ(refused.json, R"("store.save not allowed by ACL")");
    auto unloaded = h.invoke({}, "plugin:store|get", R"({"path":".other.dat","key":"k"})");
    EXPECT_FALSE(unloaded.ok);
}

}  // namespace
