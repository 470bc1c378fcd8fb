#pragma once
// Random test matrices: normally distributed F32 values from a fixed seed,
// the same values for the same seed on every machine and run. Header-only,
// for the tests and benchmarks that already link the tensor library.

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace pv_testing {

inline tensor::Tensor random_matrix(std::vector<std::size_t> dims, std::uint32_t seed, float stddev = 1.f) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.f, stddev);
    std::size_t n = 1;
    for (std::size_t x : dims) n *= x;
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return tensor::from_vector(v, tensor::Shape(std::move(dims)));
}

}  // namespace pv_testing
