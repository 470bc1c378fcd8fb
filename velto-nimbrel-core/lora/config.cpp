#include "velto-nimbrel-core/lora/config.hpp"

namespace velto_nimbrel_core::lora {

const json::Record<LoraConfig>& json_description(const LoraConfig*) {
    using C = LoraConfig;
    static const json::Record<C> r("LoraConfig", {
        json::field("r", &C::r),
        json::field("lora_alpha", &C::lora_alpha),
        json::field("lora_dropout", &C::lora_dropout),
        json::field("target_modules", &C::target_modules),
    });
    return r;
}

}  // namespace velto_nimbrel_core::lora
