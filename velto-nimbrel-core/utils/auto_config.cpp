#include "velto-nimbrel-core/utils/auto_config.hpp"

namespace velto_nimbrel_core::utils {

const json::Record<AutoConfig>& json_description(const AutoConfig*) {
    using C = AutoConfig;
    static const json::Record<C> r("AutoConfig", {
        json::field("architectures", &C::architectures).or_default(),
    });
    return r;
}

}  // namespace velto_nimbrel_core::utils
