#include "velto-nimbrel-core/isaac64.hpp"

namespace velto_nimbrel_core {
namespace {

void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d, std::uint64_t& e,
         std::uint64_t& f, std::uint64_t& g, std::uint64_t& h) {
    a -= e; f ^= h >> 9;  h += a;
    b -= f; g ^= a << 9;  a += b;
    c -= g; h ^= b >> 23; b += c;
    d -= h; a ^= c << 15; c += d;
    e -= a; b ^= d >> 14; d += e;
    f -= b; c ^= e << 20; e += f;
    g -= c; d ^= f >> 17; f += g;
    h -= d; e ^= g << 14; g += h;
}

}  // namespace

Isaac64Rng Isaac64Rng::seed_from_u64(std::uint64_t seed) {
    Isaac64Rng rng;
    rng.mem_[0] = seed;
    // The golden ratio mixed four times, as the reference initialisation starts.
    std::uint64_t a = 0x647c4677a2884b7cULL, b = 0xb9f8b322c73ac862ULL, c = 0x8c0ea5053d4712a0ULL,
                  d = 0xb29b2e824a595524ULL, e = 0x82f053db8355e0ceULL, f = 0x48fe4a0fa5a09315ULL,
                  g = 0xae985bf2cbfc89edULL, h = 0x98f5704f6c44c0abULL;
    auto& m = rng.mem_;
    for (std::size_t i = 0; i < kSize; i += 8) {
        a += m[i]; b += m[i + 1]; c += m[i + 2]; d += m[i + 3];
        e += m[i + 4]; f += m[i + 5]; g += m[i + 6]; h += m[i + 7];
        mix(a, b, c, d, e, f, g, h);
        m[i] = a; m[i + 1] = b; m[i + 2] = c; m[i + 3] = d;
        m[i + 4] = e; m[i + 5] = f; m[i + 6] = g; m[i + 7] = h;
    }
    return rng;
}

void Isaac64Rng::generate() {
    c_ += 1;
    std::uint64_t a = a_;
    std::uint64_t b = b_ + c_;
    constexpr std::size_t kMid = kSize / 2;
    auto ind = [&](std::uint64_t v, unsigned shift) { return mem_[(v >> shift) % kSize]; };
    auto step = [&](std::uint64_t mixed, std::size_t base, std::size_t m, std::size_t m2) {
        const std::uint64_t x = mem_[base + m];
        a = mixed + mem_[base + m2];
        const std::uint64_t y = a + b + ind(x, 3);
        mem_[base + m] = y;
        b = x + ind(y, 3 + 8);
        // Written backwards so that reading forwards gives the reference order.
        results_[kSize - 1 - base - m] = b;
    };
    for (std::size_t pass = 0; pass < 2; ++pass) {
        const std::size_t m = pass == 0 ? 0 : kMid;
        const std::size_t m2 = pass == 0 ? kMid : 0;
        for (std::size_t i = 0; i < kMid; i += 4) {
            step(~(a ^ (a << 21)), i, m, m2);
            step(a ^ (a >> 5), i + 1, m, m2);
            step(a ^ (a << 12), i + 2, m, m2);
            step(a ^ (a >> 33), i + 3, m, m2);
        }
    }
    a_ = a;
    b_ = b;
}

std::uint64_t Isaac64Rng::next_u64() {
    // A pending high half is skipped, as the block generator does.
    std::size_t index = (half_index_ + 1) / 2;
    if (index >= kSize) {
        generate();
        index = 0;
    }
    half_index_ = (index + 1) * 2;
    return results_[index];
}

std::uint32_t Isaac64Rng::next_u32() {
    if (half_index_ >= kSize * 2) {
        generate();
        half_index_ = 0;
    }
    const std::uint64_t word = results_[half_index_ / 2];
    const bool high = half_index_ % 2 == 1;
    ++half_index_;
    return static_cast<std::uint32_t>(high ? word >> 32 : word);
}

}  // namespace velto_nimbrel_core
