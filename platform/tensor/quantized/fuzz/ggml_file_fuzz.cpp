// Fuzzes the legacy GGML file reader: any input either reads or throws
// base::Error, never crashes; every tensor read dequantises.

#include "platform/tensor/quantized/ggml_file.hpp"

#include "platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        tensor::GgmlContent c = tensor::read_ggml_file(in);
        for (const auto& [name, q] : c.tensors) {
            if (q.size_in_bytes() > size) __builtin_trap();
            (void)q.dequantize();
        }
    } catch (const base::Error&) {
    }
    return 0;
}
