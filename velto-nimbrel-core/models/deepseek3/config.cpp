#include "velto-nimbrel-core/models/deepseek3/config.hpp"

namespace velto_nimbrel_core::models::deepseek3 {

const json::Enum<DeepSeekV3TopkMethod>& json_description(const DeepSeekV3TopkMethod*) {
    static const json::Enum<DeepSeekV3TopkMethod> e("DeepSeekV3TopkMethod", {
        {DeepSeekV3TopkMethod::NoAuxTc, {"noaux_tc"}},
        {DeepSeekV3TopkMethod::Greedy, {"greedy"}},
        {DeepSeekV3TopkMethod::GroupLimitedGreedy, {"group_limited_greedy"}},
    });
    return e;
}

}  // namespace velto_nimbrel_core::models::deepseek3
