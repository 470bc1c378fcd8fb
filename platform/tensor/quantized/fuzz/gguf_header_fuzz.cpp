// Fuzzes the GGUF header reader: any input either parses or throws
// base::Error, never crashes, and a parsed header's tensors lie in the input.

#include "platform/tensor/quantized/gguf.hpp"

#include "platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const tensor::GgufHeader h = tensor::parse_gguf(reinterpret_cast<const std::byte*>(data), size);
        for (const auto& t : h.tensor_infos)
            if (h.tensor_data_offset + t.offset + t.size_in_bytes() > size) std::abort();
    } catch (const base::Error&) {
    }
    return 0;
}
