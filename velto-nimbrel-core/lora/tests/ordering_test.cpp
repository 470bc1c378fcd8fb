// The ordering file is read from the open file.

#include "velto-nimbrel-core/lora/ordering.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::lora {
namespace {

TEST(OrderingFile, ReadAsItStreams) {
    pv_testing::TempDir dir;
    const auto path = (dir / "ordering.json").string();
    pv_testing::write_text(path, R"({
  "order": ["a", "b"],
  "layers": {"model.layers.0.mlp": 0},
  "base_model_id": "HuggingFaceH4/zephyr-7b-beta",
  "preload_adapters": [{"name": "c", "adapter_model_id": "lamm-mit/x-lora"}]
})");
    const auto o = json::read_file(json::kind<Ordering>(), path);
    EXPECT_EQ(o.base_model_id, "HuggingFaceH4/zephyr-7b-beta");
    ASSERT_TRUE(o.preload_adapters.has_value());
    EXPECT_EQ(o.preload_adapters->at(0).adapter_model_id, "lamm-mit/x-lora");

    // A second value after the record, with the position counted in the file.
    pv_testing::write_text(path, "{\"base_model_id\": \"x\"}\n{}");
    try {
        json::read_file(json::kind<Ordering>(), path);
        ADD_FAILURE() << "a second value was accepted";
    } catch (const json::Error& e) {
        EXPECT_EQ(e.message(), "trailing characters");
        EXPECT_EQ(e.line(), 2u);
    }

    // A file that cannot be opened fails with its own error, without position.
    try {
        json::read_file(json::kind<Ordering>(), (dir / "missing.json").string());
        ADD_FAILURE() << "a missing file was read";
    } catch (const json::Error& e) {
        EXPECT_FALSE(e.has_position());
    }
}


// The preloaded adapters and the layer table as the file streams: messages
// with the line and column reached in the file (the look-ahead byte counted).
TEST(OrderingFile, PreloadedAdaptersWithPositions) {
    pv_testing::TempDir dir;
    const auto path = (dir / "ordering.json").string();

    pv_testing::write_text(path, "{\"base_model_id\": \"b\",\n \"layers\": {\"l0\": 1, \"l0\": 3},\n"
                                 " \"preload_adapters\": null}");
    const auto o = json::read_file(json::kind<Ordering>(), path);
    ASSERT_TRUE(o.layers.has_value());
    EXPECT_EQ(o.layers->size(), 1u);
    EXPECT_EQ(o.layers->at("l0"), 3u) << "a layer key twice keeps the later value";
    EXPECT_FALSE(o.preload_adapters.has_value());

    struct Case {
        const char* adapters;  // the value of "preload_adapters", on line 2
        const char* message;
        std::uint64_t column;
    };
    const Case cases[] = {
        {R"([{"name": "a"}])", "missing field `adapter_model_id`", 14},
        {R"([{"name": "a", "name": "b"}])", "duplicate field `name`", 21},
        {R"([["a"]])", "invalid length 1, expected struct PreloadAdapter with 2 elements", 6},
        {R"([["a", "m", "x"]])", "trailing characters", 13},
        {R"(["a"])", "invalid type: string \"a\", expected struct PreloadAdapter", 4},
        {R"({"name": "a"})", "invalid type: map, expected a sequence", 1},
        {R"([{"name": "a", "adapter_model_id": "m"})", "expected `,` or `]`", 40},
    };
    for (const Case& c : cases) {
        pv_testing::write_text(path, std::string("{\"base_model_id\": \"b\", \"preload_adapters\":\n") + c.adapters + "}");
        try {
            json::read_file(json::kind<Ordering>(), path);
            ADD_FAILURE() << c.adapters << ": read";
        } catch (const json::Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.adapters;
            EXPECT_EQ(e.line(), 2u) << c.adapters;
            EXPECT_EQ(e.column(), c.column) << c.adapters;
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::lora
