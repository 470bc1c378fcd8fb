// Processor feature detection and the process-wide cap on kernel paths.

#include "platform/tensor/cpu_features.hpp"

#include <atomic>

namespace tensor {
namespace {

SimdLevel detect() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vnni"))
        return SimdLevel::Avx512;
    return SimdLevel::Avx2;
}

bool detect_bf16() {
    // __builtin_cpu_supports knows no "avx512bf16" in this compiler: ask cpuid
    // (leaf 7, sub-leaf 1, eax bit 5).
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(1));
    return (eax >> 5) & 1u;
}

// -1: no cap.
std::atomic<int> g_override{-1};

}  // namespace

SimdLevel detected_simd_level() {
    static const SimdLevel level = detect();
    return level;
}

SimdLevel simd_level() {
    const int cap = g_override.load(std::memory_order_relaxed);
    const SimdLevel detected = detected_simd_level();
    if (cap < 0 || cap >= static_cast<int>(detected)) return detected;
    return static_cast<SimdLevel>(cap);
}

void set_simd_level_override(std::optional<SimdLevel> level) {
    g_override.store(level ? static_cast<int>(*level) : -1);
}

bool has_avx512_bf16() {
    static const bool bf16 = detected_simd_level() == SimdLevel::Avx512 && detect_bf16();
    return bf16 && simd_level() == SimdLevel::Avx512;
}

ScopedSimdLevel::ScopedSimdLevel(SimdLevel level) {
    const int prev = g_override.load();
    if (prev >= 0) previous_ = static_cast<SimdLevel>(prev);
    set_simd_level_override(level);
}

ScopedSimdLevel::~ScopedSimdLevel() { set_simd_level_override(previous_); }

}  // namespace tensor
