#pragma once
// Messages written only the first time their exact text occurs in the
// process (per level), under the target "velto_nimbrel_quant::utils::log".

#include <string>
#include <string_view>

namespace velto_nimbrel_quant {

void log_info_once(std::string_view message);
void log_info_once_formatted(std::string message);
void log_warn_once(std::string_view message);

}  // namespace velto_nimbrel_quant
