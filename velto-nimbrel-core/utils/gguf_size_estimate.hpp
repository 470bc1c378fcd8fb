#pragma once
// Byte sizes of a GGUF model's repeating layers and of everything outside
// them, read from its tensor infos alone (layer 0's fixed tensor list,
// repeated for every layer), for the automatic device-map planner.
//
//   GgufSizeEstimator est{gguf_tensor_lookup({&header}), header.metadata, "qwen2"};
//   std::vector<std::uint64_t> per_layer = est.layer_weight_bytes();
//   std::uint64_t rest = est.unmapped_weight_bytes();

#include "platform/tensor/quantized/gguf.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::utils {

// What the estimates read of a tensor: its stored dims and block type.
struct GgufTensorShape {
    std::vector<std::uint64_t> dims;
    tensor::GgmlDType dtype = tensor::GgmlDType::F32;
};
// The tensor of a name in the first shard that holds it, or none.
using GgufTensorLookup = std::function<std::optional<GgufTensorShape>(std::string_view)>;
// The lookup over parsed shard headers, in shard order (which outlive it).
GgufTensorLookup gguf_tensor_lookup(std::vector<const tensor::GgufHeader*> shards);

struct GgufSizeEstimator {
    GgufTensorLookup tensors;
    GgufMetadataTable metadata;
    std::string arch;

    // "Cannot find tensor info for <name>" when no shard holds it.
    GgufTensorShape tensor_info(std::string_view name) const;
    bool has_output_weight() const { return tensors("output.weight").has_value(); }

    std::uint64_t unmapped_peak_activation_elems(const device_map::AutoDeviceMapParams&) const { return 0; }
    // Heads × batch × min(sequence, 1024); text parameters only.
    std::uint64_t mapped_peak_activation_elems(const device_map::AutoDeviceMapParams& params) const;
    std::uint64_t unmapped_weight_bytes() const;
    std::vector<std::uint64_t> layer_weight_bytes() const;
    std::uint64_t repeating_layer_count() const;
    GgufModelShape model_shape() const { return read_gguf_arch_values(metadata); }
};

// A tensor's bytes by its stored block type.
std::uint64_t gguf_tensor_bytes(const GgufTensorShape& info);

}  // namespace velto_nimbrel_core::utils
