#pragma once
// Fixtures of the quantised-layer tests: deterministic random tensors, naive
// reference products, safetensors files in a temporary folder.

#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quant_test {

// Uniform values in [-1, 1) from a fixed seed.
std::vector<float> random_values(std::size_t n, std::uint32_t seed);
tensor::Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed, tensor::DType dtype = tensor::DType::F32);

// y[r, o] = sum_i x[r, i] * w[o, i] (+ b[o]), in double precision; x [rows, in].
std::vector<float> naive_linear(const std::vector<float>& x, const std::vector<float>& w,
                                const std::vector<float>* b, std::size_t rows, std::size_t in, std::size_t out);

// Largest absolute difference.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// Writes the tensors as a safetensors file.
void write_safetensors(const std::filesystem::path& path, const std::map<std::string, tensor::Tensor>& tensors);

}  // namespace quant_test
