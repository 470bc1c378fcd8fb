#pragma once
// UQFF: the byte records of quantised layers. Each layer record opens with
// the version word, a kind tag and a has-bias byte; tensors inside it are
// tensor records:
//
//   u32 data length | u32 dtype tag | u32 rank | rank x u32 dims | data
//
// all little-endian, elements in row-major order.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velto_nimbrel_quant {

// major << 16 | minor << 8 | patch: 0.2.0.
inline constexpr std::uint32_t UQFF_VERSION = 0x00000200;

// The kind tag of a layer record.
enum class QuantizedSerdeType : std::uint8_t { Gguf = 0, Unquant = 1, Hqq = 2, Fp8 = 3, Afq = 4, F8Q8 = 5, Mxfp4 = 6 };
// 0 to 6, else "QuantizedSerdeType {n} is invalid.".
QuantizedSerdeType quantized_serde_type_from_index(std::size_t n);

// The dtype tag of a tensor record (its own numbering).
std::uint32_t uqff_dtype_tag(tensor::DType dtype);

// Reads a record from memory. A read past the end fails with "failed to fill
// whole buffer" and leaves the position at the end.
class UqffReadCursor {
public:
    explicit UqffReadCursor(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    std::uint8_t read_u8();
    std::uint32_t read_u32();
    float read_f32();
    // `n` bytes in place.
    std::span<const std::uint8_t> read_bytes(std::size_t n);
    // Moves forward without reading (past the end is allowed).
    void skip(std::size_t n);

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Appends to a record under construction.
class UqffWriter {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v);
    void f32(float v);
    void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // A dimension, count or length as u32; a value that does not fit fails
    // with "<what> too large for UQFF format: <v> exceeds u32::MAX".
    void checked_u32(std::size_t v, std::string_view what);
    UqffBytes& buffer() { return bytes_; }
    UqffBytes take() { return std::move(bytes_); }

private:
    UqffBytes bytes_;
};

// Appends one tensor record (any layout, any device).
void write_uqff_tensor(UqffBytes& buffer, const tensor::Tensor& t);
// Reads one tensor record onto `device`.
tensor::Tensor read_uqff_tensor(UqffReadCursor& cursor, const tensor::Device& device);
// The dtype of a tag; unknown tags fail with "unknown dtype for quantized tensor {tag}".
tensor::DType read_uqff_dtype(UqffReadCursor& cursor);
// Steps over one tensor record without building it.
void skip_uqff_tensor(UqffReadCursor& cursor);
// Accepts major 0 with minor at most 2.
void check_uqff_version(std::uint32_t version);

// The common header: version, kind tag, has-bias byte.
void write_uqff_header(UqffWriter& out, QuantizedSerdeType kind, bool has_bias);
// Reads the version and kind tag; fails for a newer version or another kind.
void read_uqff_version_and_kind(UqffReadCursor& cursor, QuantizedSerdeType expected);

}  // namespace velto_nimbrel_quant
