// Where a multimodal model's preprocessing settings come from.

#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"

#include <gtest/gtest.h>

namespace velto_nimbrel_core::vision_models {
namespace {

TEST(LoadPreprocessorConfig, SourcesInOrder) {
    // preprocessor_config.json wins over processor_config.json.
    auto c = load_preprocessor_config(R"({"patch_size": 14})", R"({"patch_size": 16})");
    EXPECT_EQ(c.patch_size, std::optional<std::uint64_t>(14));
    c = load_preprocessor_config(std::nullopt, R"({"image_processor": {"patch_size": 16}})");
    EXPECT_EQ(c.patch_size, std::optional<std::uint64_t>(16));
    c = load_preprocessor_config(std::nullopt, std::nullopt);
    EXPECT_FALSE(c.patch_size.has_value());
    EXPECT_FALSE(c.image_mean.has_value());
}

TEST(LoadPreprocessorConfig, AMalformedFileFailsTheLoad) {
    // Preprocessing with every setting absent would feed the model wrong inputs
    // without a word, so the reading error ends the load.
    struct Case {
        std::optional<std::string_view> preprocessor, processor;
        std::string message;
    };
    const Case cases[] = {
        {R"({"do_resize": "yes"})", std::nullopt,
         "invalid type: string \"yes\", expected a boolean at line 1 column 19"},
        {std::nullopt, R"({"image_processor": {"do_resize": "yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {std::nullopt, R"({"image_processor": )", "EOF while parsing a value at line 1 column 20"},
    };
    for (const auto& c : cases) {
        try {
            load_preprocessor_config(c.preprocessor, c.processor);
            ADD_FAILURE() << "read: " << c.message;
        } catch (const json::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace velto_nimbrel_core::vision_models
