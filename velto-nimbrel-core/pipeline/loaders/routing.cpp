#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

namespace velto_nimbrel_core {

TensorPlacementFn layer_tensor_device_fn(const DeviceMappedModelLoader& loader, std::string_view config,
                                         bool for_isq) {
    if (for_isq) return constant_placement_fn();
    return layer_placement_fn(loader.model_shape(config)->layer_count());
}

}  // namespace velto_nimbrel_core
