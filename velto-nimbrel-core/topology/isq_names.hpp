#pragma once
// The ISQ type a user names: "q4k", "Q8_0", "fp8", or a bit count "2" to "8".

#include "velto-nimbrel-quant/isq_type.hpp"

#include <string_view>

namespace velto_nimbrel_core::topology {

// Case-insensitive; the one-digit counts 2, 3, 4, 5, 6 and 8 mean Q2K, Q3K,
// Q4K, Q5K, Q6K and Q8_0. Throws base::Error "ISQ type <text> unknown, choose one of ...".
velto_nimbrel_quant::IsqType parse_isq_type(std::string_view text);

}  // namespace velto_nimbrel_core::topology
