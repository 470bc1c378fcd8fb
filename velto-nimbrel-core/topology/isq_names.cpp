#include "velto-nimbrel-core/topology/isq_names.hpp"

#include "platform/base/error.hpp"

#include <string>

namespace velto_nimbrel_core::topology {

using velto_nimbrel_quant::IsqType;

IsqType parse_isq_type(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "2") return IsqType::Q2K;
    if (lower == "3") return IsqType::Q3K;
    if (lower == "4") return IsqType::Q4K;
    if (lower == "5") return IsqType::Q5K;
    if (lower == "6") return IsqType::Q6K;
    if (lower == "8") return IsqType::Q8_0;
    if (auto t = velto_nimbrel_quant::isq_type_from_text(lower)) return *t;
    base::fail(
        "ISQ type {} unknown, choose one of `2`, `3`, `4`, `5`, `6`, `8`, `Q4_0`, `Q4_1`, `Q5_0`, `Q5_1`, `Q8_0`, "
        "`Q8_1`, `Q2K`, `Q3K`, `Q4K`, `Q5K`, `Q6K`, `Q8K`, `HQQ8`, `HQQ4`, `FP8`, `AFQ8`, `AFQ6`, `AFQ4`, `AFQ3`, "
        "`AFQ2`, `F8Q8`, `MXFP4`.",
        text);
}

}  // namespace velto_nimbrel_core::topology
