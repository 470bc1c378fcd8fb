#pragma once
// The kind of experts AnyMoE builds, as the TOML model-selection file writes
// it: expert_type = "fine_tuned", or a one-entry table
// { lora_adapter = { rank = 16, alpha = 32.0, target_modules = ["q_proj"] } }
// (the value may also be the array [rank, alpha, target_modules]).

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::layers {

struct AnyMoeFineTuned {
    bool operator==(const AnyMoeFineTuned&) const = default;
};
struct AnyMoeLoraAdapter {
    std::uint64_t rank = 0;
    double alpha = 0;
    std::vector<std::string> target_modules;
    bool operator==(const AnyMoeLoraAdapter&) const = default;
};
using AnyMoeExpertType = std::variant<AnyMoeFineTuned, AnyMoeLoraAdapter>;

// The variant named by the table's entry. A lora_adapter table with keys
// other than its three fields is refused.
AnyMoeExpertType read_anymoe_expert_type_entry(const toml::table& table);

}  // namespace velto_nimbrel_core::layers
