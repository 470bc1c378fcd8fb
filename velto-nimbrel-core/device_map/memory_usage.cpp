#include "velto-nimbrel-core/device_map/memory_usage.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/memory.hpp"

namespace velto_nimbrel_core::device_map {

std::uint64_t MemoryUsage::total_memory(const tensor::Device& device) {
    if (device.is_cuda()) base::fail("Cannot get total memory for CUDA device");
    if (device.is_metal()) base::fail("Cannot get total memory for Metal device");
    return tensor::system_memory().total;
}

std::uint64_t MemoryUsage::available_memory(const tensor::Device& device) {
    if (device.is_cuda()) base::fail("Cannot get memory available for CUDA device");
    if (device.is_metal()) base::fail("Cannot get memory available for Metal device");
    return tensor::system_memory().available;
}

}  // namespace velto_nimbrel_core::device_map
