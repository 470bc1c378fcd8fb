#include "platform/json/json.hpp"
#include "src/command/artworks.hpp"
#include "src/setup/stores.hpp"
#include "src/tests/fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace app_testing;
using app_lib::setup::kArtworksStore;

std::string record(std::int64_t id, const std::string& extra = "") {
    return fmt::format(R"({{"id":{},"user_id":1,"artwork_kind":"cover_art"{}}})", id, extra);
}

std::vector<std::int64_t> ids(const StartedApp& t) {
    std::vector<std::int64_t> out;
    for (const auto& a : app_lib::command::open_artworks_store(t.handle).artworks) out.push_back(a.id);
    return out;
}

TEST(Artworks, CommandsKeepOrderAndFields) {
    Sandbox box;
    StartedApp t;
    EXPECT_EQ(t.invoke("get_local_artworks").json, R"({"updated_at":null,"artworks":[]})");
    auto ok = [&](std::string_view command, const std::string& payload) {
        auto a = t.invoke(command, payload);
        EXPECT_EQ(a.json, "null") << command << " " << payload;
    };
    ok("save_local_artworks", "{\"artworks\":[" + record(7) + "," + record(7, R"(,"prompt":"second")") + "," + record(3) + "]}");
    EXPECT_EQ(ids(t), (std::vector<std::int64_t>{7, 7, 3}));
    ok("upsert_local_artwork", "{\"artwork\":" + record(7, R"(,"extra":1)") + "}");  // replaces the first 7 only
    ok("upsert_local_artwork", "{\"artwork\":" + record(-5, R"(,"user_info":{"z":1,"a":[true]},"prompt":"neg")") + "}");
    EXPECT_EQ(ids(t), (std::vector<std::int64_t>{-5, 7, 7, 3}));
    const std::string answer = t.invoke("get_local_artworks").json;
    const json::Value v = json::parse(answer);
    EXPECT_EQ(json::write(v.find("artworks")->as_array()[0]),
              R"({"id":-5,"user_id":1,"prompt":"neg","artwork_kind":"cover_art","artworkable_id":null,"artworkable_type":null,"image_url":null,"user_info":{"z":1,"a":[true]},"created":null,"created_at":null,"updated_at":null})");
    EXPECT_EQ(answer.find("extra"), std::string::npos);
    EXPECT_TRUE(v.find("artworks")->as_array()[2].find("prompt")->as_string() == "second");
    EXPECT_TRUE(v.find("updated_at")->is_string());

    pv_testing::LogCapture log;
    ok("remove_local_artwork", R"({"artworkId":7})");
    EXPECT_EQ(ids(t), (std::vector<std::int64_t>{-5, 3}));
    EXPECT_TRUE(log.contains("Removed local artwork id=7."));
    const auto stamp = t.handle.store(kArtworksStore)->get("updated_at");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok("remove_local_artwork", R"({"artworkId":99})");
    EXPECT_NE(t.handle.store(kArtworksStore)->get("updated_at"), stamp);  // written anyway
    EXPECT_TRUE(log.contains("Artwork id=99 not found in local store (no-op)."));

    // Records the reader refuses leave the store untouched.
    const auto before = t.handle.store(kArtworksStore)->get("artworks");
    for (const std::string payload : {"{\"artwork\":" + record(1).replace(6, 1, "1.5") + "}",
                                      std::string(R"({"artwork":{"id":1,"artwork_kind":"x"}})"),
                                      std::string(R"({"artwork":{"id":1,"user_id":1,"artwork_kind":null}})")}) {
        auto a = t.invoke("upsert_local_artwork", payload);
        EXPECT_FALSE(a.ok) << payload;
        EXPECT_EQ(json::parse(a.json).as_string().rfind("invalid args `artwork` for command `upsert_local_artwork`: ", 0), 0u) << a.json;
    }
    EXPECT_FALSE(t.invoke("save_local_artworks", "{\"artworks\":[" + record(1) + R"(,{"id":"2"}]})").ok);
    EXPECT_EQ(t.handle.store(kArtworksStore)->get("artworks"), before);

    ok("clear_local_artworks", "{}");
    EXPECT_EQ(t.handle.store(kArtworksStore)->get("artworks"), "[]");
}

TEST(Artworks, AnUnreadableRecordNeverEmptiesTheGallery) {
    Sandbox box;
    StartedApp t;
    const std::string bad = R"({"id":"text","artwork_kind":"x"})";
    t.handle.store(kArtworksStore)->set("artworks", "[" + record(1) + "," + bad + "," + record(2) + "]");
    pv_testing::LogCapture log;
    EXPECT_EQ(ids(t), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(log.contains("Skipping unreadable local artwork at index 1: "));
    EXPECT_EQ(t.invoke("upsert_local_artwork", "{\"artwork\":" + record(3) + "}").json, "null");
    EXPECT_EQ(ids(t), (std::vector<std::int64_t>{3, 1, 2}));
    // Kept on disk exactly as it was.
    EXPECT_NE(t.handle.store(kArtworksStore)->get("artworks")->find(bad), std::string::npos);
    t.handle.store(kArtworksStore)->set("updated_at", R"("")");
    EXPECT_EQ(json::parse(t.invoke("get_local_artworks").json).find("updated_at")->type(), json::Value::Type::Null);
}

TEST(Artworks, ConcurrentChangesAreNotLost) {
    Sandbox box;
    StartedApp t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) t.invoke("upsert_local_artwork", "{\"artwork\":" + record(i * 10 + j) + "}");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ids(t).size(), 40u);
}

}  // namespace
