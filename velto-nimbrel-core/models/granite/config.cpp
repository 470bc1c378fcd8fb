#include "velto-nimbrel-core/models/granite/config.hpp"

namespace velto_nimbrel_core::models::granite {

const json::Enum<GraniteRopeType>& json_description(const GraniteRopeType*) {
    static const json::Enum<GraniteRopeType> e("GraniteRopeType", {
        {GraniteRopeType::Default, {"default"}},
        {GraniteRopeType::Granite, {"granite"}},
    });
    return e;
}

const json::Enum<GraniteLayerType>& json_description(const GraniteLayerType*) {
    static const json::Enum<GraniteLayerType> e("GraniteLayerType", {
        {GraniteLayerType::Attention, {"attention"}},
        {GraniteLayerType::Mamba, {"mamba"}},
    });
    return e;
}

}  // namespace velto_nimbrel_core::models::granite
