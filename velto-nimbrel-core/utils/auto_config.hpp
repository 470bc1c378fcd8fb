#pragma once
// The smallest configuration record: the architecture class names of any
// config.json, from which the automatic loader picks its loader. Every other
// key is skipped.

#include "platform/json/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velto_nimbrel_core::utils {

struct AutoConfig {
    std::vector<std::string> architectures;
};
const json::Record<AutoConfig>& json_description(const AutoConfig*);

}  // namespace velto_nimbrel_core::utils
