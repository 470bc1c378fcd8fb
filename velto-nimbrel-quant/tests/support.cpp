#include "velto-nimbrel-quant/tests/support.hpp"

#include "platform/tensor/safetensors.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quant_test {

std::vector<float> random_values(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

tensor::Tensor random_tensor(const tensor::Shape& shape, std::uint32_t seed, tensor::DType dtype) {
    return tensor::from_vector(random_values(shape.elem_count(), seed), shape).to_dtype(dtype);
}

std::vector<float> naive_linear(const std::vector<float>& x, const std::vector<float>& w,
                                const std::vector<float>* b, std::size_t rows, std::size_t in, std::size_t out) {
    std::vector<float> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            double s = b ? (*b)[o] : 0.0;
            for (std::size_t i = 0; i < in; ++i) s += double(x[r * in + i]) * double(w[o * in + i]);
            y[r * out + o] = static_cast<float>(s);
        }
    return y;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
    return m;
}

void write_safetensors(const std::filesystem::path& path, const std::map<std::string, tensor::Tensor>& tensors) {
    tensor::save_safetensors(tensors, path);
}

}  // namespace quant_test
