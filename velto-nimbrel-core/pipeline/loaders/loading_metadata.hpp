#pragma once
// What a pipeline loader hands the architecture loader for one load, passed
// on unchanged to the model constructors.

#include "platform/tensor/device.hpp"
#include "velto-nimbrel-core/matformer/matformer.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core {

// A Matformer slice chosen by name from a slicing table.
struct MatformerChoice {
    std::shared_ptr<const matformer::MatformerSlicingTable> table;
    std::string slice_name;
};

struct LoadingMetadata {
    std::unique_ptr<DeviceMapper> mapper;
    // The layers are quantised after loading: construction keeps weights on
    // the non-mapped device.
    bool loading_isq = false;
    tensor::Device real_device = tensor::Device::cpu();
    std::shared_ptr<utils::ProgressGroup> progress;
    std::optional<MatformerChoice> matformer;
};

}  // namespace velto_nimbrel_core
