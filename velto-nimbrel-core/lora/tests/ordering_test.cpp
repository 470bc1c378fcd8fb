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

}  // namespace
}  // namespace velto_nimbrel_core::lora
