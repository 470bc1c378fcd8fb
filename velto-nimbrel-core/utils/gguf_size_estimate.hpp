#pragma once
// Byte sizes of a GGUF model's repeating layers and of everything outside
// them, read from its tensor infos alone (layer 0's fixed tensor list,
// repeated for every layer), for the automatic device-map planner.
//
//   GgufSizeEstimator est{shards, metadata, "qwen2"};
//   std::vector<std::uint64_t> per_layer = est.layer_weight_bytes();
//   std::uint64_t rest = est.unmapped_weight_bytes();

#include "platform/tensor/quantized/gguf.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::utils {

struct GgufSizeEstimator {
    // The model's shards in order: a name is found in the first that holds it.
    std::vector<const tensor::GgufHeader*> shards;
    const GgufMetadataTable& metadata;
    std::string arch;

    // "Cannot find tensor info for <name>" when no shard holds it.
    const tensor::GgufTensorInfo& tensor_info(std::string_view name) const;
    bool has_output_weight() const;

    std::uint64_t unmapped_peak_activation_elems(const device_map::AutoDeviceMapParams&) const { return 0; }
    // Heads × batch × min(sequence, 1024); text parameters only.
    std::uint64_t mapped_peak_activation_elems(const device_map::AutoDeviceMapParams& params) const;
    std::uint64_t unmapped_weight_bytes() const;
    std::vector<std::uint64_t> layer_weight_bytes() const;
    std::uint64_t repeating_layer_count() const;
    GgufModelShape model_shape() const { return read_gguf_arch_values(metadata); }
};

// A tensor's bytes by its stored block type.
std::uint64_t gguf_tensor_bytes(const tensor::GgufTensorInfo& info);

}  // namespace velto_nimbrel_core::utils
