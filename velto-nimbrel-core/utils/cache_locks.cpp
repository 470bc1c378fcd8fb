#include "velto-nimbrel-core/utils/cache_locks.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace velto_nimbrel_core::utils {

std::unique_lock<std::mutex> expect_encoder_cache_lock(std::mutex& mutex, const std::source_location& caller) {
    try {
        return std::unique_lock(mutex);
    } catch (const std::system_error& e) {
        base::panic(fmt::format("encoder cache lock poisoned: {} at {}:{}", e.what(), caller.file_name(), caller.line()));
    }
}

std::unique_lock<std::mutex> expect_audio_encoder_cache_lock(std::mutex& mutex) {
    try {
        return std::unique_lock(mutex);
    } catch (const std::system_error& e) {
        base::panic(fmt::format("Encoder cache lock poisoned: {}", e.what()));
    }
}

}  // namespace velto_nimbrel_core::utils
