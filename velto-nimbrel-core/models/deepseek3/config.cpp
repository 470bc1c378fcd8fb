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

const json::Enum<ScoringFunc>& json_description(const ScoringFunc*) {
    static const json::Enum<ScoringFunc> e("ScoringFunc", {
        {ScoringFunc::Softmax, {"softmax"}},
        {ScoringFunc::Sigmoid, {"sigmoid"}},
    });
    return e;
}

}  // namespace velto_nimbrel_core::models::deepseek3
