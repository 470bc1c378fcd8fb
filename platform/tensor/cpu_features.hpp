#pragma once
// Which instruction-set path the kernels take. The detected level can be
// capped (tests force the x86-64-v3 and portable paths this way).

#include <optional>

namespace tensor {

// Avx512 takes AVX-512 F, BW, DQ, VL and VNNI together.
enum class SimdLevel { Portable, Avx2, Avx512 };

// What the processor supports (Avx2 is the build's baseline).
SimdLevel detected_simd_level();
// The level kernels use now: the detected one, capped by any override.
SimdLevel simd_level();
// Caps the level for the whole process; nullopt removes the cap.
void set_simd_level_override(std::optional<SimdLevel> level);
// AVX-512 BF16 dot products (and so the BF16 matrix-product path), subject
// to the override (only at the Avx512 level).
bool has_avx512_bf16();

class ScopedSimdLevel {
public:
    explicit ScopedSimdLevel(SimdLevel level);
    ~ScopedSimdLevel();
    ScopedSimdLevel(const ScopedSimdLevel&) = delete;
    ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

private:
    std::optional<SimdLevel> previous_;
};

}  // namespace tensor
