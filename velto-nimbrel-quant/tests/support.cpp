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

#include <fstream>

namespace quant_test {

void write_raw_safetensors(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
    std::string header = "{";
    std::size_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        if (i > 0) header += ",";
        header += "\"" + e.name + "\":{\"dtype\":\"" + e.dtype + "\",\"shape\":[";
        for (std::size_t d = 0; d < e.shape.size(); ++d) header += (d ? "," : "") + std::to_string(e.shape[d]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + e.bytes.size()) + "]}";
        offset += e.bytes.size();
    }
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    for (const RawEntry& e : entries) out << e.bytes;
}

std::string float_bytes(const std::vector<float>& values, tensor::DType dtype) {
    const tensor::Tensor t = tensor::from_vector(values).to_dtype(dtype);
    const auto* p = static_cast<const char*>(t.raw_data());
    return std::string(p, values.size() * tensor::dtype_size(dtype));
}

}  // namespace quant_test

#include "platform/base/error.hpp"

namespace quant_test {
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const base::Error& e) {
        return e.what();
    }
    return "";
}
}  // namespace quant_test
