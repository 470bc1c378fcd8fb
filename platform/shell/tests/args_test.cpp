#include "platform/shell/invocation.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Args;
using shell::ArgumentError;

std::string error_of(auto&& read) {
    try {
        read();
    } catch (const ArgumentError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Args, ReadsEachKindAndNamesKeyAndCommandOnFailure) {
    struct Case {
        std::string payload;
        std::function<void(const Args&)> read;
        std::string error;  // empty: reads fine
    };
    const std::string prefix = "invalid args `k` for command `cmd`: ";
    const Case cases[] = {
        {R"({"k":"text"})", [](const Args& a) { EXPECT_EQ(a.string("k"), "text"); }, ""},
        {R"({})", [](const Args& a) { a.string("k"); }, prefix + "command cmd missing required key k"},
        {R"({"k":null})", [](const Args& a) { a.string("k"); }, prefix + "invalid type: null, expected a string"},
        {R"({"k":12})", [](const Args& a) { a.string("k"); }, prefix + "invalid type: integer `12`, expected a string"},
        {R"({"k":null})", [](const Args& a) { EXPECT_FALSE(a.optional_string("k")); }, ""},
        {R"({"k":true})", [](const Args& a) { a.optional_string("k"); },
         prefix + "invalid type: boolean `true`, expected a string"},
        {R"({"k":2147483647})", [](const Args& a) { EXPECT_EQ(a.i32("k"), 2147483647); }, ""},
        {R"({"k":-2147483648})", [](const Args& a) { EXPECT_EQ(a.i32("k"), -2147483647 - 1); }, ""},
        {R"({"k":2147483648})", [](const Args& a) { a.i32("k"); },
         prefix + "invalid value: integer `2147483648`, expected i32"},
        {R"({"k":1.5})", [](const Args& a) { a.i32("k"); }, prefix + "invalid type: floating point `1.5`, expected i32"},
        {R"({"k":2.0})", [](const Args& a) { a.i32("k"); }, prefix + "invalid type: floating point `2.0`, expected i32"},
        {R"({"k":"12"})", [](const Args& a) { a.i64("k"); }, prefix + "invalid type: string \"12\", expected i64"},
        {R"({"k":9223372036854775807})", [](const Args& a) { EXPECT_EQ(a.i64("k"), INT64_MAX); }, ""},
        {R"({"k":9223372036854775808})", [](const Args& a) { a.i64("k"); },
         prefix + "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"k":[1]})", [](const Args& a) { a.i64("k"); }, prefix + "invalid type: sequence, expected i64"},
        {R"({"k":{}})", [](const Args& a) { a.i64("k"); }, prefix + "invalid type: map, expected i64"},
        {R"({})", [](const Args& a) { EXPECT_FALSE(a.optional_i64("k")); }, ""},
        {R"({"k":"7"})", [](const Args& a) { a.optional_i64("k"); }, prefix + "invalid type: string \"7\", expected i64"},
        {R"({"k":false})", [](const Args& a) { EXPECT_EQ(a.optional_bool("k"), false); }, ""},
        {R"({"k":1})", [](const Args& a) { a.optional_bool("k"); }, prefix + "invalid type: integer `1`, expected a boolean"},
        {R"({"k":"up"})", [](const Args& a) { EXPECT_EQ(a.one_of("k", {"up", "down"}), "up"); }, ""},
        {R"({"k":"Up"})", [](const Args& a) { a.one_of("k", {"up", "down"}); },
         prefix + "unknown variant `Up`, expected `up` or `down`"},
        {R"({"k":"Qwen25_3b"})",
         [](const Args& a) { a.optional_one_of("k", {"gemma_e2b", "gemma_e4b", "phi35_mini", "qwen25_3b", "qwen25_1_5b"}); },
         prefix + "unknown variant `Qwen25_3b`, expected one of `gemma_e2b`, `gemma_e4b`, `phi35_mini`, `qwen25_3b`, "
                  "`qwen25_1_5b`"},
        {R"({"k":3})", [](const Args& a) { a.optional_one_of("k", {"a", "b"}); },
         prefix + "invalid type: integer `3`, expected string or map"},
        {R"({"k":null})", [](const Args& a) { EXPECT_FALSE(a.optional_one_of("k", {"a", "b"})); }, ""},
        {R"({"k":{"a":[1,2]},"other":1})", [](const Args& a) { EXPECT_EQ(a.json("k"), R"({"a":[1,2]})"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Args args("cmd", c.payload);
        EXPECT_EQ(error_of([&] { c.read(args); }), c.error.empty() ? "no error" : c.error);
    }
}

TEST(Args, BytesPayloadIsRefusedForEveryKey) {
    Args args("upload", "\x01\x02", true);
    EXPECT_EQ(error_of([&] { args.string("name"); }),
              "invalid args `name` for command `upload`: command upload expected a value for key name but the IPC "
              "call used a bytes payload");
}

TEST(Args, FirstFailingKeyStopsDecoding) {
    Args args("content_carousel", R"({"limit":20})");
    EXPECT_EQ(args.i32("limit"), 20);
    EXPECT_EQ(error_of([&] { args.i32("offset"); }),
              "invalid args `offset` for command `content_carousel`: command content_carousel missing required key "
              "offset");
}

TEST(JsonString, EscapesQuotesAndControls) {
    EXPECT_EQ(shell::json_string("a\"b\\c\n"), R"("a\"b\\c\n")");
}

}  // namespace
