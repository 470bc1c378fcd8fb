#pragma once
// Physical memory of the machine, read afresh on every call.

#include <cstdint>

namespace tensor {

struct SystemMemory {
    std::uint64_t total = 0;      // bytes
    std::uint64_t available = 0;  // bytes available now without swapping
};

SystemMemory system_memory();

}  // namespace tensor
