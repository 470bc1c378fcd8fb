#pragma once
// Locking a model's encoder cache: a lock that cannot be taken is a broken
// invariant, reported at the caller's location.
//
//     auto guard = utils::expect_encoder_cache_lock(encoder_cache_mutex);

#include <mutex>
#include <source_location>

namespace velto_nimbrel_core::utils {

// Panics "encoder cache lock poisoned: <lock error>" when the lock fails.
std::unique_lock<std::mutex> expect_encoder_cache_lock(
    std::mutex& mutex, const std::source_location& caller = std::source_location::current());
// The Voxtral audio encoder's cache: "Encoder cache lock poisoned: <lock error>".
std::unique_lock<std::mutex> expect_audio_encoder_cache_lock(std::mutex& mutex);

}  // namespace velto_nimbrel_core::utils
