// Physical memory from /proc/meminfo.

#include "platform/tensor/memory.hpp"

#include "platform/base/error.hpp"

#include <fstream>
#include <string>

namespace tensor {

SystemMemory system_memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) throw base::Error("cannot read /proc/meminfo");
    SystemMemory m;
    bool total = false, available = false;
    std::string key, unit;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") m.total = value * 1024, total = true;
        else if (key == "MemAvailable:") m.available = value * 1024, available = true;
    }
    if (!total || !available) throw base::Error("/proc/meminfo lacks MemTotal or MemAvailable");
    if (m.available > m.total) m.available = m.total;
    return m;
}

}  // namespace tensor
