#pragma once
// Values from nlohmann JSON documents, for callers that already hold one.

#include "platform/jinja/value.hpp"

#include <nlohmann/json_fwd.hpp>

namespace jinja {

// Objects become dicts in the document's key order, null none.
Value from_json(const nlohmann::ordered_json& json);

}  // namespace jinja
