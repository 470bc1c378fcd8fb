#include "platform/base/error.hpp"
#include "velto/hf_cache/hf_cache.hpp"
#include "velto/tests/cache_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velto_testing;
using namespace velto::hf_cache;

const RepoOwners kOwners{"gguf-owner", "deep-owner"};

TEST(HfCatalogue, FifteenRowsWithTheOwnersSettings) {
    const auto rows = supported_model_catalogue(kOwners);
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0].model_id, "black-forest-labs/FLUX.1-schnell");
    EXPECT_EQ(rows[3].model_id, "microsoft/Phi-3.5-mini-instruct");
    EXPECT_EQ(rows[8].model_id, "gguf-owner/Qwen2.5-3B-Instruct-GGUF");
    EXPECT_EQ(rows[14].model_id, "deep-owner/deepseek-coder-6.7B-instruct-GGUF");
    for (const auto& row : rows) EXPECT_TRUE(is_supported_model(row.model_id, kOwners)) << row.model_id;
    for (const char* id : {"Black-forest-labs/FLUX.1-schnell", "other/Qwen2.5-3B-Instruct-GGUF", "FLUX.1-schnell", ""})
        EXPECT_FALSE(is_supported_model(id, kOwners)) << id;
}

TEST(HfCatalogue, LocalStateFromTheFolderSize) {
    CacheFixture f;
    // Row 7 expects 397,808,192 bytes; 0.99 of it is 393,830,110.08. Sparse files keep this cheap.
    auto sized = [&](const std::string& folder, std::uint64_t size) {
        const fs::path blob = f.model(folder) / "blobs" / "b";
        f.file(blob);
        fs::resize_file(blob, size);
    };
    sized("models--gguf-owner--Qwen2.5-0.5B-Instruct-GGUF", 393830111);
    sized("models--gguf-owner--Qwen2.5-1.5B-Instruct-GGUF", 900000000);
    sized("models--gguf-owner--Qwen_Qwen3-1.7B-GGUF", 2000000000);
    const auto models = list_supported_models(kOwners);
    ASSERT_EQ(models.size(), 15u);
    struct Case {
        std::size_t row;
        bool downloaded, incomplete;
        const char* local;
    } cases[] = {{0, false, false, "0 B"}, {6, true, false, "375.6 MB"}, {7, false, true, "858.3 MB"},
                 {12, true, false, "1.86 GB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(models[c.row].is_downloaded, c.downloaded) << c.row;
        EXPECT_EQ(models[c.row].is_incomplete, c.incomplete) << c.row;
        EXPECT_EQ(models[c.row].local_size_display, c.local) << c.row;
    }
    EXPECT_EQ(models[0].expected_size_display, "22.15 GB");
    const std::string json = to_json(models);
    EXPECT_EQ(json.rfind(R"({"models":[{"model_id":"black-forest-labs/FLUX.1-schnell","name":"FLUX.1 Schnell",)", 0), 0u);
    EXPECT_NE(json.find(R"("is_downloaded":false,"is_incomplete":false,"local_size_bytes":0,"local_size_display":"0 B","expected_size_bytes":23782506688,"expected_size_display":"22.15 GB"})"), std::string::npos);
}

TEST(HfCatalogue, DeletesWithoutFollowingLinks) {
    CacheFixture f;
    const fs::path outside = f.dir.path() / "outside";
    f.file(outside / "keep.bin", 3);
    const fs::path m = f.model("models--any--thing");
    f.file(m / "blobs" / "b", 3);
    f.link(outside, m / "snapshots" / "r" / "dir-link");
    delete_local_model("any/thing");
    EXPECT_FALSE(fs::exists(m));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));

    struct Case {
        std::string id, message;
    } cases[] = {
        {"missing/model", "Model cache directory not found: " + (f.cache() / "models--missing--model").string()},
        {"a/file", "Expected a directory but found a file: " + (f.cache() / "models--a--file").string()},
    };
    f.file(f.model("models--a--file"));
    for (const auto& c : cases) {
        try {
            delete_local_model(c.id);
            ADD_FAILURE() << c.id;
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
