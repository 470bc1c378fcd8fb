#pragma once
// Total and available memory of a device, asked afresh on every call.

#include "platform/tensor/device.hpp"

#include <cstdint>

namespace velto_nimbrel_core::device_map {

struct MemoryUsage {
    // Bytes; throws base::Error for devices this build cannot query.
    static std::uint64_t total_memory(const tensor::Device& device);
    static std::uint64_t available_memory(const tensor::Device& device);
};

}  // namespace velto_nimbrel_core::device_map
