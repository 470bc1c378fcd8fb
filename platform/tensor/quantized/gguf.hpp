#pragma once
// GGUF files (versions 2 and 3): a header, typed key/value metadata, tensor
// infos and the aligned tensor data, read over a read-only memory map.
//
//   GgufFile f(path);
//   std::uint32_t layers = f.metadata("llama.block_count").to_u32();
//   const std::string& arch = f.metadata("general.architecture").to_string();
//   for (const GgufTensorInfo& ti : f.tensor_infos()) ... ti.name, ti.shape(), ti.dtype
//   QTensor w = f.tensor("blk.0.attn_q.weight");   // a window into the map, no copy
//
// Every count, length and offset read from the file is checked against the
// bytes that are left before anything is allocated from it.

#include "platform/tensor/quantized/qtensor.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tensor {

// The published value-type numbering.
enum class GgufValueType : std::uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};
// "u8", "i8", ..., "f64", "string", "array".
std::string_view gguf_value_type_name(GgufValueType t);

class GgufValue;

struct GgufArray {
    GgufValueType type = GgufValueType::U8;  // the element type, kept for empty arrays too
    std::vector<GgufValue> values;
};

class GgufValue {
public:
    using Payload = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                                 std::int32_t, float, bool, std::string, GgufArray, std::uint64_t, std::int64_t,
                                 double>;

    GgufValue() = default;
    GgufValue(std::uint8_t v) : payload_(v) {}
    GgufValue(std::int8_t v) : payload_(v) {}
    GgufValue(std::uint16_t v) : payload_(v) {}
    GgufValue(std::int16_t v) : payload_(v) {}
    GgufValue(std::uint32_t v) : payload_(v) {}
    GgufValue(std::int32_t v) : payload_(v) {}
    GgufValue(float v) : payload_(v) {}
    GgufValue(bool v) : payload_(v) {}
    GgufValue(std::string v) : payload_(std::move(v)) {}
    GgufValue(const char* v) : payload_(std::string(v)) {}
    GgufValue(GgufArray v) : payload_(std::move(v)) {}
    GgufValue(std::uint64_t v) : payload_(v) {}
    GgufValue(std::int64_t v) : payload_(v) {}
    GgufValue(double v) : payload_(v) {}
    // An array of one element type.
    static GgufValue array(GgufValueType type, std::vector<GgufValue> values);

    GgufValueType type() const { return static_cast<GgufValueType>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    // Exact-kind reads; another kind throws "value is not a `u32`" (the
    // kind's name in backticks; `String` and `Vec` for texts and arrays).
    std::uint8_t to_u8() const;
    std::int8_t to_i8() const;
    std::uint16_t to_u16() const;
    std::int16_t to_i16() const;
    std::uint32_t to_u32() const;
    std::int32_t to_i32() const;
    std::int64_t to_i64() const;
    float to_f32() const;
    double to_f64() const;
    bool to_bool() const;
    const std::string& to_string() const;
    const GgufArray& to_array() const;
    const std::vector<GgufValue>& to_vec() const { return to_array().values; }
    // Any unsigned kind or a bool (as 0 or 1), widened.
    std::uint64_t to_u64() const;

    friend bool operator==(const GgufValue& a, const GgufValue& b);

private:
    Payload payload_;
};
bool operator==(const GgufArray& a, const GgufArray& b);

struct GgufTensorInfo {
    std::string name;
    std::vector<std::uint64_t> dims;  // as stored: innermost (the row) first
    GgmlDType dtype = GgmlDType::F32;
    std::uint64_t offset = 0;  // from the start of the tensor-data section

    // The library's shape: the stored dims reversed (outermost first).
    Shape shape() const;
    std::uint64_t elem_count() const;
    std::size_t size_in_bytes() const;
};

struct GgufHeader {
    std::uint32_t version = 3;
    std::vector<std::pair<std::string, GgufValue>> metadata;  // in file order
    std::vector<GgufTensorInfo> tensor_infos;                 // in file order
    std::uint64_t alignment = 32;                              // "general.alignment", or 32
    std::uint64_t tensor_data_offset = 0;  // absolute, aligned start of the tensor data

    const GgufValue* find(std::string_view key) const;
    const GgufTensorInfo* find_tensor(std::string_view name) const;
};

// Parses the header of a GGUF file of `size` bytes at `data`. Checks the
// magic and version (2 or 3), every length and count against the bytes left,
// value and tensor types, unique names, dims and block sizes, and that every
// tensor's data lies inside the file. Throws base::Error; an unknown tensor
// type is "unknown dtype for tensor ..." naming the tensor and the type id.
GgufHeader parse_gguf(const std::byte* data, std::size_t size);

// A memory-mapped GGUF file.
class GgufFile {
public:
    explicit GgufFile(const std::filesystem::path& path);
    ~GgufFile();
    GgufFile(GgufFile&&) noexcept;
    GgufFile& operator=(GgufFile&&) noexcept;

    const std::filesystem::path& path() const;
    const GgufHeader& header() const;
    std::uint32_t version() const { return header().version; }
    const std::vector<std::pair<std::string, GgufValue>>& metadata() const { return header().metadata; }
    const std::vector<GgufTensorInfo>& tensor_infos() const { return header().tensor_infos; }
    bool has_metadata(std::string_view key) const { return header().find(key) != nullptr; }
    // The value of `key`, or throws "missing GGUF metadata key <key>".
    const GgufValue& metadata(std::string_view key) const;
    bool has_tensor(std::string_view name) const { return header().find_tensor(name) != nullptr; }
    // The info of `name`, or throws "Cannot find tensor info for <name>".
    const GgufTensorInfo& tensor_info(std::string_view name) const;
    // The tensor's blocks as a window into the map (which stays mapped while
    // any such tensor lives). Another device receives a copy.
    QTensor tensor(std::string_view name, const Device& device = Device::cpu()) const;
    // The mapped file.
    std::span<const std::byte> bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tensor
