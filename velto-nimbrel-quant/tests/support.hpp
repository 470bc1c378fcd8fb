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

namespace quant_test {

// A stored tensor of any safetensors type (BOOL, U16, ... included).
struct RawEntry {
    std::string name;
    std::string dtype;  // "F32", "U16", ...
    std::vector<std::size_t> shape;
    std::string bytes;
};
// Writes the entries as a safetensors file, in order.
void write_raw_safetensors(const std::filesystem::path& path, const std::vector<RawEntry>& entries);
// The bytes of float values as F32, F16 or BF16.
std::string float_bytes(const std::vector<float>& values, tensor::DType dtype);

}  // namespace quant_test

#include <functional>

namespace quant_test {
// The message of the base::Error `f` throws, or "" when it throws none.
std::string error_of(const std::function<void()>& f);
}  // namespace quant_test
