#pragma once
// The AnyMoE settings of a TOML model selection (the "config" value of its
// "anymoe" table, read straight from the TOML tree) and the rows of the
// training file (JSON) that its "dataset_json" names.
//
//   AnyMoeConfig c = amoe::read_anymoe_config(*doc["anymoe"]["config"].node());
//   AnyMoeTrainingInputs rows = amoe::read_anymoe_training_inputs("rows.json");

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/layers/anymoe_expert_type.hpp"
#include "velto-nimbrel-core/pipeline/normal/amoe_experts.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

// One example of the training file: its prompt, sent as one user message,
// the expert it belongs to and its optional images.
struct AnyMoeTrainingInputRow {
    std::string prompt;
    std::uint64_t expert = 0;
    std::optional<std::vector<std::string>> image_urls;
};
struct AnyMoeTrainingInputs {
    std::vector<AnyMoeTrainingInputRow> rows;  // file order
};

const json::Record<AnyMoeTrainingInputRow>& json_description(const AnyMoeTrainingInputRow*);
const json::Record<AnyMoeTrainingInputs>& json_description(const AnyMoeTrainingInputs*);

}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core::amoe {

// A table (unknown keys skipped; hidden_size and expert_type required, lr
// 0.001, epochs 100, batch_size 4 and training true by default) or the array
// form in field order; elements past the eighth are dropped. Throws
// base::Error with the reader's message ("missing field `hidden_size`",
// "invalid length 4, expected struct AnyMoeConfig with 8 elements", ...).
AnyMoeConfig read_anymoe_config(const toml::node& value);

// "fine_tuned", or a table of exactly one entry naming the variant (its body
// read by the expert-type entry reader). Throws base::Error.
layers::AnyMoeExpertType read_anymoe_expert_type(const toml::node& value);

// A TOML value as reading failures name it: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "sequence", "map".
std::string toml_value_description(const toml::node& value);

// The training file read as it streams; json::Error with positions, or the
// file's own error without one when it cannot be opened.
AnyMoeTrainingInputs read_anymoe_training_inputs(const std::string& path);

}  // namespace velto_nimbrel_core::amoe
