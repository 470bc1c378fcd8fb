// Fuzzes the safetensors header parser: any input must parse or throw
// base::Error, never crash or read out of bounds.

#include "platform/base/error.hpp"
#include "platform/tensor/safetensors.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copy so that reads past the end are caught by the sanitizer.
    std::vector<std::byte> file(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
    try {
        const auto header = tensor::parse_safetensors_header(file.data(), file.size());
        for (const auto& e : header.entries)
            if (e.end > file.size() - header.data_start) __builtin_trap();
    } catch (const base::Error&) {
    }
    return 0;
}
