#include "velto-nimbrel-quant/uqff.hpp"

#include "platform/base/error.hpp"

#include <cstring>
#include <limits>

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Tensor;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Tag order of the records (not the library's dtype order).
constexpr DType kTagDTypes[] = {DType::U8,  DType::U32,    DType::I32,    DType::I64,    DType::F16,
                                DType::BF16, DType::F32,   DType::F64,    DType::I16,    DType::F8E4M3,
                                DType::F6E2M3, DType::F6E3M2, DType::F4, DType::F8E8M0};

bool packed_placeholder(DType d) {
    return d == DType::F6E2M3 || d == DType::F6E3M2 || d == DType::F4 || d == DType::F8E8M0;
}

void append_u32(UqffBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

QuantizedSerdeType quantized_serde_type_from_index(std::size_t n) {
    if (n > 6) base::fail("QuantizedSerdeType {} is invalid.", n);
    return static_cast<QuantizedSerdeType>(n);
}

std::uint32_t uqff_dtype_tag(DType dtype) {
    for (std::uint32_t i = 0; i < std::size(kTagDTypes); ++i)
        if (kTagDTypes[i] == dtype) return i;
    base::panic("dtype without a UQFF tag");
}

std::uint8_t UqffReadCursor::read_u8() { return read_bytes(1)[0]; }

std::uint32_t UqffReadCursor::read_u32() {
    auto b = read_bytes(4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

float UqffReadCursor::read_f32() {
    const std::uint32_t bits = read_u32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::span<const std::uint8_t> UqffReadCursor::read_bytes(std::size_t n) {
    if (n > remaining()) {
        pos_ = data_.size();
        base::fail("failed to fill whole buffer");
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

void UqffReadCursor::skip(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() - pos_)
        base::fail("invalid seek to a negative or overflowing position");
    pos_ += n;
}

void UqffWriter::u32(std::uint32_t v) { append_u32(bytes_, v); }

void UqffWriter::f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
}

void UqffWriter::checked_u32(std::size_t v, std::string_view what) {
    if (v > kU32Max) base::fail("{} too large for UQFF format: {} exceeds u32::MAX", what, v);
    u32(static_cast<std::uint32_t>(v));
}

void write_uqff_tensor(UqffBytes& buffer, const Tensor& t) {
    const DType dtype = t.dtype();
    if (packed_placeholder(dtype)) base::fail("f4/f6e3m2/f6e2m3/f8e8m0 tensors cannot be serialized.");
    const Tensor host = t.to_device(tensor::Device::cpu()).contiguous();
    const std::uint64_t bytes = std::uint64_t(host.elem_count()) * tensor::dtype_size(dtype);
    if (bytes > kU32Max) base::fail("Tensor data too large for UQFF format: {} bytes exceeds u32::MAX", bytes);
    // Checked before anything is appended, so a refused tensor leaves the buffer as it was.
    if (t.rank() > kU32Max) base::fail("Tensor has too many dimensions for UQFF format: {} exceeds u32::MAX", t.rank());
    for (std::size_t d : t.dims())
        if (d > kU32Max) base::fail("Tensor dimension too large for UQFF format: {} exceeds u32::MAX", d);
    append_u32(buffer, static_cast<std::uint32_t>(bytes));
    append_u32(buffer, uqff_dtype_tag(dtype));
    append_u32(buffer, static_cast<std::uint32_t>(t.rank()));
    for (std::size_t d : t.dims()) append_u32(buffer, static_cast<std::uint32_t>(d));
    const auto* data = static_cast<const std::uint8_t*>(host.raw_data());
    buffer.insert(buffer.end(), data, data + bytes);
}

DType read_uqff_dtype(UqffReadCursor& cursor) {
    const std::uint32_t tag = cursor.read_u32();
    if (tag >= std::size(kTagDTypes)) base::fail("unknown dtype for quantized tensor {}", tag);
    return kTagDTypes[tag];
}

namespace {

struct TensorHeader {
    std::uint32_t data_len;
    DType dtype;
    std::vector<std::size_t> dims;
};

TensorHeader read_tensor_header(UqffReadCursor& cursor) {
    TensorHeader h;
    h.data_len = cursor.read_u32();
    h.dtype = read_uqff_dtype(cursor);
    const std::uint32_t rank = cursor.read_u32();
    // A damaged rank must not reserve more than the bytes left can hold.
    if (std::uint64_t(rank) * 4 > cursor.remaining()) {
        cursor.skip(cursor.remaining());
        base::fail("failed to fill whole buffer");
    }
    h.dims.reserve(rank);
    for (std::uint32_t i = 0; i < rank; ++i) h.dims.push_back(cursor.read_u32());
    return h;
}

}  // namespace

Tensor read_uqff_tensor(UqffReadCursor& cursor, const tensor::Device& device) {
    TensorHeader h = read_tensor_header(cursor);
    auto data = cursor.read_bytes(h.data_len);
    if (packed_placeholder(h.dtype)) base::fail("f4/f6e3m2/f6e2m3/f8e8m0 tensors cannot be deserialized.");
    const tensor::Shape shape(std::move(h.dims));
    const std::size_t elem = tensor::dtype_size(h.dtype);
    // A record whose dims disagree with its data length is malformed: never
    // build a tensor whose storage is smaller than its shape.
    unsigned __int128 need = elem;
    for (std::size_t d : shape.dims()) need *= d;
    if (need != h.data_len)
        base::fail("malformed UQFF tensor record: shape {} of {} needs {} bytes, the record holds {}",
                   shape.to_string(), tensor::dtype_name(h.dtype), static_cast<std::uint64_t>(need), h.data_len);
    return tensor::from_bytes(data.data(), data.size(), h.dtype, shape, device);
}

void skip_uqff_tensor(UqffReadCursor& cursor) {
    const TensorHeader h = read_tensor_header(cursor);
    cursor.skip(h.data_len);
}

void check_uqff_version(std::uint32_t version) {
    const std::uint32_t major = version >> 16;
    const std::uint32_t minor = (version >> 8) & 0xFF;
    const std::uint32_t patch = version & 0xFF;
    if (major != 0)
        base::fail("Major version of ISQ artifact file ({}) does not match the implementation in this build (0)", major);
    if (minor > 2)
        base::fail(
            "Minor version of ISQ artifact file ({}.{}.{}) is newer than this build supports (0.2.0). Please update "
            "nimbrel.",
            major, minor, patch);
}

void write_uqff_header(UqffWriter& out, QuantizedSerdeType kind, bool has_bias) {
    out.u32(UQFF_VERSION);
    out.u8(static_cast<std::uint8_t>(kind));
    out.u8(has_bias ? 1 : 0);
}

void read_uqff_version_and_kind(UqffReadCursor& cursor, QuantizedSerdeType expected) {
    check_uqff_version(cursor.read_u32());
    const std::uint8_t kind = cursor.read_u8();
    if (kind != static_cast<std::uint8_t>(expected))
        base::fail("ISQ type ({}) doesn't match expected type {}", kind, static_cast<int>(expected));
}

}  // namespace velto_nimbrel_quant
