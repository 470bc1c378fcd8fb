// Fuzzes the checkpoint reader's unpickler: the input is data.pkl of an
// archive whose storage "0" holds 64 bytes. Any input either reads (every
// tensor within its storage) or throws base::Error; nothing crashes, leaks
// or runs.

#include "platform/tensor/torch_checkpoint.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/tests/torch_fixture.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/pictova-torch-fuzz-" + std::to_string(::getpid()) + ".pt";
    const std::string pickle(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << tensor::torch_fixture::checkpoint(pickle, std::string(64, '\x3f'));
    }
    try {
        const tensor::TorchCheckpoint checkpoint(path);
        for (const auto& name : checkpoint.names()) {
            const auto t = checkpoint.get(name);
            if (!t || t->elem_count() * tensor::dtype_size(t->dtype()) > 64 * 1024) __builtin_trap();
        }
    } catch (const base::Error&) {
    }
    return 0;
}
