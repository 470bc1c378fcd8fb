#pragma once
// ISAAC-64, the engine's sampling generator: reproducible from a 64-bit seed,
// identical in every process.

#include <array>
#include <cstdint>

namespace velto_nimbrel_core {

class Isaac64Rng {
public:
    static constexpr std::size_t kSize = 256;

    // The key holds `seed` in its first word and zeros elsewhere; one mixing
    // pass over it; the result buffer starts empty.
    static Isaac64Rng seed_from_u64(std::uint64_t seed);

    std::uint64_t next_u64();
    // 64-bit outputs are used in halves: the low 32 bits first, then the high
    // 32 bits of the same output.
    std::uint32_t next_u32();

private:
    Isaac64Rng() = default;
    void generate();

    std::array<std::uint64_t, kSize> mem_{};
    std::array<std::uint64_t, kSize> results_{};
    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
    // Position in `results_` counted in 32-bit halves; kSize * 2 means empty.
    std::size_t half_index_ = kSize * 2;
};

}  // namespace velto_nimbrel_core
