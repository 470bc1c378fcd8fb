#pragma once
// The multimodal rotary records of the Qwen vision-language families, shared
// by the models that read them: "rope_scaling" of Qwen2-VL, Qwen2.5-VL and
// Qwen3-VL, and "rope_parameters" of Qwen3.5 (dense and mixture of experts).

#include "platform/json/json.hpp"

#include <cstdint>
#include <vector>

namespace velto_nimbrel_core::layers {

// The sections of the multimodal rotary embedding.
struct MRopeScaling {
    std::vector<std::uint64_t> mrope_section;
};

inline const json::Record<MRopeScaling>& json_description(const MRopeScaling*) {
    using C = MRopeScaling;
    static const json::Record<C> r("MRopeScaling", {
        json::field("mrope_section", &C::mrope_section),
    });
    return r;
}

// The rotary settings under "rope_parameters": base, sections and the share of
// each head that rotates.
struct PartialMRopeParameters {
    double rope_theta = 0;
    std::vector<std::uint64_t> mrope_section;
    double partial_rotary_factor = 0;
};

inline const json::Record<PartialMRopeParameters>& json_description(const PartialMRopeParameters*) {
    using C = PartialMRopeParameters;
    static const json::Record<C> r("RopeParameters", {
        json::field("rope_theta", &C::rope_theta).or_default(10000000.0),
        json::field("mrope_section", &C::mrope_section),
        json::field("partial_rotary_factor", &C::partial_rotary_factor).or_default(0.25),
    });
    return r;
}

}  // namespace velto_nimbrel_core::layers
