#include "velto-nimbrel-core/lora/ordering.hpp"

namespace velto_nimbrel_core::lora {

const json::Record<PreloadAdapter>& json_description(const PreloadAdapter*) {
    using C = PreloadAdapter;
    static const json::Record<C> r("PreloadAdapter", {
        json::field("name", &C::name),
        json::field("adapter_model_id", &C::adapter_model_id),
    });
    return r;
}

const json::Record<Ordering>& json_description(const Ordering*) {
    using C = Ordering;
    static const json::Record<C> r("Ordering", {
        json::field("order", &C::order),
        json::field("layers", &C::layers),
        json::field("base_model_id", &C::base_model_id),
        json::field("preload_adapters", &C::preload_adapters),
    });
    return r;
}

}  // namespace velto_nimbrel_core::lora
