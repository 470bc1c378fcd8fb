// AnyMoE settings from TOML values and training rows from files.

#include "velto-nimbrel-core/amoe/config.hpp"

#include "tools/testing/testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velto_nimbrel_core::amoe {
namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "(no error)";
}

AnyMoeConfig config_of(const std::string& toml_text) {
    const toml::table t = toml::parse(toml_text);
    return read_anymoe_config(*t.get("config"));
}

TEST(AnyMoeConfigValue, Messages) {
    struct Case {
        std::string toml;
        std::string error;
    };
    const std::string lora = "struct variant AnyMoeExpertType::LoraAdapter";
    const Case cases[] = {
        // The expert type.
        {R"(config = { hidden_size = 1, expert_type = "lora_adapter" })",
         "invalid type: unit variant, expected struct variant"},
        {R"(config = { hidden_size = 1, expert_type = "lora" })",
         "unknown variant `lora`, expected `fine_tuned` or `lora_adapter`"},
        {R"(config = { hidden_size = 1, expert_type = 1 })", "wanted string or table"},
        {R"(config = { hidden_size = 1, expert_type = ["fine_tuned"] })", "wanted string or table"},
        {R"(config = { hidden_size = 1, expert_type = 1979-05-27T07:32:00Z })", "wanted string or table"},
        {R"(config = { hidden_size = 1, expert_type = {} })", "wanted exactly 1 element, found 0 elements"},
        {R"(config = { hidden_size = 1, expert_type = { fine_tuned = {}, lora_adapter = {} } })",
         "wanted exactly 1 element, more than 1 element"},
        {R"(config = { hidden_size = 1, expert_type = { experts = {} } })",
         "unknown variant `experts`, expected `fine_tuned` or `lora_adapter`"},
        {R"(config = { hidden_size = 1, expert_type = { fine_tuned = { a = 1 } } })", "expected empty table"},
        {R"(config = { hidden_size = 1, expert_type = { fine_tuned = [1] } })", "expected empty array"},
        {R"(config = { hidden_size = 1, expert_type = { fine_tuned = true } })", "expected table, found boolean"},
        {R"(config = { hidden_size = 1, expert_type = { fine_tuned = "x" } })", "expected table, found string"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = { rank = 8, alpha = 16, target_modules = ["q"], dropout = 0.1 } } })",
         "unexpected keys in table: dropout, available keys: rank, alpha, target_modules"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = { alpha = 16, target_modules = [] } } })",
         "missing field `rank`"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = { rank = 8, target_modules = [] } } })",
         "missing field `alpha`"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = { rank = 8, alpha = 1 } } })",
         "missing field `target_modules`"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = [8, 16.0] } })",
         "invalid length 2, expected " + lora + " with 3 elements"},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = 8 } })",
         "invalid type: integer `8`, expected " + lora},
        {R"(config = { hidden_size = 1, expert_type = { lora_adapter = 1979-05-27 } })", "missing field `rank`"},
        // The record.
        {R"(config = { expert_type = "fine_tuned" })", "missing field `hidden_size`"},
        {R"(config = { lr = 0.1 })", "missing field `hidden_size`"},
        {R"(config = { hidden_size = 1 })", "missing field `expert_type`"},
        {R"(config = { hidden_size = -1, expert_type = "fine_tuned" })", "invalid value: integer `-1`, expected u64"},
        {R"(config = { hidden_size = 1.5, expert_type = "fine_tuned" })",
         "invalid type: floating point `1.5`, expected u64"},
        {R"(config = { hidden_size = 1, expert_type = "fine_tuned", training = "no" })",
         "invalid type: string \"no\", expected a boolean"},
        {R"(config = 5)", "invalid type: integer `5`, expected struct AnyMoeConfig"},
        {R"(config = "x")", "invalid type: string \"x\", expected struct AnyMoeConfig"},
        {R"(config = 2.0)", "invalid type: floating point `2.0`, expected struct AnyMoeConfig"},
        {R"(config = true)", "invalid type: boolean `true`, expected struct AnyMoeConfig"},
        {R"(config = 1979-05-27T07:32:00Z)", "missing field `hidden_size`"},
        // The array form: the defaulted fields fill in, the others end it.
        {R"(config = [])", "invalid length 0, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1])", "invalid length 4, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1])", "invalid length 4, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1, 2])", "invalid length 4, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1, 2, 3])", "invalid length 4, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1, 2, 3, "fine_tuned"])", "invalid length 5, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1, 2, 3, "fine_tuned", "g"])",
         "invalid length 7, expected struct AnyMoeConfig with 8 elements"},
        {R"(config = [1, 0.1, 2, 3, "fine_tuned", "g", false])",
         "invalid length 7, expected struct AnyMoeConfig with 8 elements"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { config_of(c.toml); }), c.error) << c.toml;
}

TEST(AnyMoeConfigValue, ValuesAndDefaults) {
    const AnyMoeConfig d = config_of(R"(config = { hidden_size = 64, expert_type = "fine_tuned", other = [1] })");
    EXPECT_EQ(d.hidden_size, 64u);
    EXPECT_DOUBLE_EQ(d.lr, 0.001);
    EXPECT_EQ(d.epochs, 100u);
    EXPECT_EQ(d.batch_size, 4u);
    EXPECT_TRUE(d.training);
    EXPECT_FALSE(d.gate_model_id || d.loss_csv_path);
    EXPECT_TRUE(std::holds_alternative<layers::AnyMoeFineTuned>(d.expert_type));

    const AnyMoeConfig l = config_of(R"(
[config]
hidden_size = 8
lr = 1
training = false
gate_model_id = "gates"
loss_csv_path = "loss.csv"
[config.expert_type.lora_adapter]
rank = 8
alpha = 16
target_modules = ["q_proj"]
)");
    EXPECT_DOUBLE_EQ(l.lr, 1.0);
    EXPECT_FALSE(l.training);
    EXPECT_EQ(l.gate_model_id, "gates");
    EXPECT_EQ(l.expert_type, layers::AnyMoeExpertType(layers::AnyMoeLoraAdapter{8, 16.0, {"q_proj"}}));

    // The one-entry table of an empty table, and the expert type as an array.
    EXPECT_TRUE(std::holds_alternative<layers::AnyMoeFineTuned>(
        config_of(R"(config = { hidden_size = 1, expert_type = { fine_tuned = {} } })").expert_type));
    EXPECT_TRUE(std::holds_alternative<layers::AnyMoeFineTuned>(
        config_of(R"(config = { hidden_size = 1, expert_type = { fine_tuned = [] } })").expert_type));
    EXPECT_EQ(config_of(R"(config = { hidden_size = 1, expert_type = { lora_adapter = [4, 8, ["o"], "more"] } })")
                  .expert_type,
              layers::AnyMoeExpertType(layers::AnyMoeLoraAdapter{4, 8.0, {"o"}}));

    // Eight elements, and a ninth dropped.
    for (const char* text : {R"(config = [3, 0.5, 7, 9, "fine_tuned", "g", false, "l.csv"])",
                             R"(config = [3, 0.5, 7, 9, "fine_tuned", "g", false, "l.csv", "extra"])"}) {
        const AnyMoeConfig a = config_of(text);
        EXPECT_EQ(a.hidden_size, 3u) << text;
        EXPECT_DOUBLE_EQ(a.lr, 0.5) << text;
        EXPECT_EQ(a.epochs, 7u) << text;
        EXPECT_EQ(a.batch_size, 9u) << text;
        EXPECT_FALSE(a.training) << text;
        EXPECT_EQ(a.loss_csv_path, "l.csv") << text;
    }
}

struct Position {
    std::string message;
    std::uint64_t line = 0, column = 0;
};

template <class F> Position position_of(F&& f) {
    try {
        f();
    } catch (const json::Error& e) {
        return {e.message(), e.line(), e.column()};
    }
    return {"(no error)"};
}

TEST(AnyMoeTrainingRows, ReadAsTheFileStreams) {
    pv_testing::TempDir dir;
    const std::string path = (dir / "rows.json").string();
    pv_testing::write_text(path, R"({"rows": [
  {"prompt": "a", "expert": 0},
  {"prompt": "b", "expert": 1, "image_urls": ["x.png"], "extra": {"skipped": [1]}},
  {"prompt": "c", "expert": 2, "image_urls": null},
  ["d", 3, null]
]})");
    const AnyMoeTrainingInputs in = read_anymoe_training_inputs(path);
    ASSERT_EQ(in.rows.size(), 4u);
    EXPECT_EQ(in.rows[1].prompt, "b");
    EXPECT_EQ(in.rows[1].image_urls, (std::vector<std::string>{"x.png"}));
    EXPECT_FALSE(in.rows[2].image_urls.has_value());
    EXPECT_EQ(in.rows[3].expert, 3u);

    pv_testing::write_text(path, R"({"rows": []})");
    EXPECT_TRUE(read_anymoe_training_inputs(path).rows.empty());

    struct Case {
        const char* text;
        std::string message;
        std::uint64_t line, column;
    };
    const Case cases[] = {
        {"{\"rows\": null}", "invalid type: null, expected a sequence", 1, 13},
        {"{}", "missing field `rows`", 1, 2},
        {"{\"rows\": [], \"rows\": []}", "duplicate field `rows`", 1, 19},
        {"{\"rows\": [\n{\"expert\": 1}]}", "missing field `prompt`", 2, 13},
        {"{\"rows\": [\n{\"prompt\": \"a\"}]}", "missing field `expert`", 2, 15},
        {"{\"rows\": [\n{\"prompt\": \"a\", \"expert\": 1, \"prompt\": \"b\"}]}", "duplicate field `prompt`", 2, 37},
        {"{\"rows\": [\n{\"prompt\": \"a\", \"expert\": 1.5}]}", "invalid type: floating point `1.5`, expected u64", 2,
         30},
        {"{\"rows\": [\n[\"a\", 1]]}", "invalid length 2, expected struct AnyMoeTrainingInputRow with 3 elements", 2, 8},
        {"{\"rows\": [\n[\"a\", 1, null, 4]]}", "trailing characters", 2, 16},
        {"{\"rows\": [\n\"a\"]}", "invalid type: string \"a\", expected struct AnyMoeTrainingInputRow", 2, 3},
        {"{\"rows\": [\n{\"prompt\": \"a\", \"expert\": 1}", "EOF while parsing a list", 2, 28},
        {"{\"rows\": [\n{\"prompt\": \"\xff\", \"expert\": 1}]}", "invalid unicode code point", 2, 14},
    };
    for (const Case& c : cases) {
        pv_testing::write_text(path, c.text);
        const Position p = position_of([&] { read_anymoe_training_inputs(path); });
        EXPECT_EQ(p.message, c.message) << c.text;
        EXPECT_EQ(p.line, c.line) << c.text;
        EXPECT_EQ(p.column, c.column) << c.text;
    }

    // Deep nesting under a skipped key, and cut inside it: read or refused, never a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    pv_testing::write_text(path, "{\"rows\": [{\"prompt\": \"a\", \"expert\": 1, \"x\": " + deep + "}]}");
    EXPECT_EQ(read_anymoe_training_inputs(path).rows.size(), 1u);
    pv_testing::write_text(path, "{\"rows\": [{\"prompt\": \"a\", \"expert\": 1, \"x\": " + deep.substr(0, 150000));
    EXPECT_NE(position_of([&] { read_anymoe_training_inputs(path); }).line, 0u);

    const Position missing = position_of([&] { read_anymoe_training_inputs((dir / "none.json").string()); });
    EXPECT_NE(missing.message, "(no error)");
    EXPECT_EQ(missing.line, 0u);
}

}  // namespace
}  // namespace velto_nimbrel_core::amoe
