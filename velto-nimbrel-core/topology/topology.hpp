#pragma once
// The topology file: per-layer devices and ISQ types for ranges of
// repeating layers, and name-pattern rules.
//
//   0-16:  { isq: Q4K, device: cpu }
//   16-32: { isq: Q8_0 }
//   /attn\.q_proj$/: { isq: Q8_0 }
//
//   std::optional<Topology> t = Topology::from_path(settings.topology);   // none without a path
//
// The file is outside input: every refusal names the key it is about.

#include "platform/tensor/device.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::topology {

struct TopologyLayerSetting {
    std::optional<tensor::Device> device;
    std::optional<velto_nimbrel_quant::IsqType> isq;
};

struct TopologyPatternRule {
    velto_nimbrel_quant::Pattern regex;
    std::optional<tensor::Device> device;
    std::optional<velto_nimbrel_quant::IsqType> isq;
};

// More layers than any model has; a larger range end is refused.
inline constexpr std::size_t kMaxTopologyLayers = std::size_t{1} << 20;

struct Topology {
    // Entry i for repeating layer i; absent where no range covers the layer.
    std::vector<std::optional<TopologyLayerSetting>> layers;
    std::vector<TopologyPatternRule> patterns;

    // Throws base::Error; nothing without a path.
    static std::optional<Topology> from_path(std::optional<std::string> path);
    // Where ranges overlap the one with the larger end wins, then the later one.
    static Topology parse(std::string_view text);
};

}  // namespace velto_nimbrel_core::topology
