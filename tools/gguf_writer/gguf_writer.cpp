// GGUF writing: header, metadata, tensor infos with aligned offsets, data.

#include "tools/gguf_writer/gguf_writer.hpp"

#include "platform/base/error.hpp"

#include <fstream>
#include <variant>

namespace gguf_writer {
namespace {

using tensor::GgufValue;
using tensor::GgufValueType;

template <typename T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

void put_string(std::string& out, const std::string& s) {
    put<std::uint64_t>(out, s.size());
    out += s;
}

void put_value(std::string& out, const GgufValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                put_string(out, x);
            } else if constexpr (std::is_same_v<T, tensor::GgufArray>) {
                put<std::uint32_t>(out, static_cast<std::uint32_t>(x.type));
                put<std::uint64_t>(out, x.values.size());
                for (const auto& e : x.values) put_value(out, e);
            } else if constexpr (std::is_same_v<T, bool>) {
                put<std::uint8_t>(out, x ? 1 : 0);
            } else {
                put<T>(out, x);
            }
        },
        v.payload());
}

std::uint64_t align_up(std::uint64_t n, std::uint64_t a) { return (n + a - 1) / a * a; }

std::uint64_t data_size(const RawTensor& t) {
    if (!t.rows) return t.data.size();
    std::uint64_t n = sizeof(float);
    for (auto d : t.dims) n *= d;
    return n;
}

// Calls put(bytes, size) with the generated tensor's rows in order.
template <typename Put>
void generate(const RawTensor& t, Put&& put) {
    if (t.type_id != 0 || t.dims.empty()) base::fail("generated tensor {} must be F32 with dimensions", t.name);
    std::uint64_t rows = 1;
    for (std::size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
    std::vector<float> row(t.dims[0]);
    for (std::uint64_t r = 0; r < rows; ++r) {
        t.rows(r, row);
        put(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
    }
}

}  // namespace

void GgufWriter::add(std::string key, tensor::GgufValue value) { metadata_.emplace_back(std::move(key), std::move(value)); }

void GgufWriter::add_tensor(std::string name, const tensor::QTensor& t) {
    RawTensor r;
    r.name = std::move(name);
    r.dims.assign(t.dims().rbegin(), t.dims().rend());
    r.type_id = tensor::gguf_type_id(t.dtype());
    const auto b = t.bytes();
    r.data.assign(reinterpret_cast<const char*>(b.data()), b.size());
    tensors_.push_back(std::move(r));
}

void GgufWriter::add_tensor(std::string name, const tensor::Tensor& t, tensor::GgmlDType type) {
    add_tensor(std::move(name), tensor::QTensor::quantize(t, type));
}

void GgufWriter::add_raw_tensor(RawTensor t) { tensors_.push_back(std::move(t)); }

std::string GgufWriter::header() const {
    std::string out;
    put<std::uint32_t>(out, 0x46554747);
    put<std::uint32_t>(out, version_);
    put<std::uint64_t>(out, tensors_.size());
    const bool write_alignment = alignment_ != 32;
    put<std::uint64_t>(out, metadata_.size() + (write_alignment ? 1 : 0));
    for (const auto& [k, v] : metadata_) {
        put_string(out, k);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(v.type()));
        put_value(out, v);
    }
    if (write_alignment) {
        put_string(out, "general.alignment");
        put<std::uint32_t>(out, static_cast<std::uint32_t>(GgufValueType::U32));
        put<std::uint32_t>(out, alignment_);
    }
    std::uint64_t offset = 0;
    for (const auto& t : tensors_) {
        put_string(out, t.name);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) put<std::uint64_t>(out, d);
        put<std::uint32_t>(out, t.type_id);
        put<std::uint64_t>(out, offset);
        offset = align_up(offset + data_size(t), alignment_);
    }
    out.resize(align_up(out.size(), alignment_), '\0');
    return out;
}

std::string GgufWriter::bytes() const {
    std::string out = header();
    for (const auto& t : tensors_) {
        if (t.rows) generate(t, [&](const char* p, std::size_t n) { out.append(p, n); });
        else out += t.data;
        out.resize(align_up(out.size(), alignment_), '\0');
    }
    return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) base::fail("cannot create {}", tmp.string());
        std::uint64_t size = 0;
        auto put = [&](const char* p, std::size_t n) {
            f.write(p, static_cast<std::streamsize>(n));
            size += n;
        };
        const std::string head = header();
        put(head.data(), head.size());
        const std::string pad(alignment_, '\0');
        for (const auto& t : tensors_) {
            if (t.rows) generate(t, put);
            else put(t.data.data(), t.data.size());
            put(pad.data(), align_up(size, alignment_) - size);
        }
        if (!f) base::fail("cannot write {}", tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace gguf_writer
