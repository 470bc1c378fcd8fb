#pragma once
// Random tensors from a seedable generator; without one, a process-wide
// generator seeded from the operating system is used.

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <memory>

namespace tensor {

class Generator {
public:
    // Seeded from the operating system.
    Generator();
    explicit Generator(std::uint64_t seed);
    ~Generator();
    Generator(Generator&&) noexcept;
    Generator& operator=(Generator&&) noexcept;

    std::uint64_t next_u64();
    // Uniform in [0, 1).
    double next_double();
    double next_normal();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Uniform in [lo, hi); floating-point dtypes.
Tensor rand(const Shape& shape, double lo, double hi, DType dtype = DType::F32, Generator* gen = nullptr);
Tensor randn(const Shape& shape, double mean, double stddev, DType dtype = DType::F32, Generator* gen = nullptr);

}  // namespace tensor
