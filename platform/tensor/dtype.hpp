#pragma once
// Element types of tensors and the host types that stand for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tensor {

enum class DType : std::uint8_t {
    U8,
    U32,
    I16,
    I32,
    I64,
    BF16,
    F16,
    F32,
    F64,
    F8E4M3,  // 4 exponent bits, 3 mantissa bits, no infinities (the "fn" form)
    // Packed placeholder types: tensors of them hold the stored bytes of
    // micro-scaled formats and take part in no arithmetic.
    F6E2M3,
    F6E3M2,
    F4,
    F8E8M0,  // an exponent only: the shared scale of micro-scaled blocks
};

inline constexpr DType kAllDTypes[] = {DType::U8,   DType::U32,    DType::I16,    DType::I32, DType::I64,
                                       DType::BF16, DType::F16,    DType::F32,    DType::F64, DType::F8E4M3,
                                       DType::F6E2M3, DType::F6E3M2, DType::F4, DType::F8E8M0};

// "F32", "BF16", "F8E4M3", ...
std::string_view dtype_name(DType dtype);
// Bytes per element: 0 for the packed types (F6E2M3, F6E3M2, F4).
std::size_t dtype_size(DType dtype);
// Bits per element (4 for F4, 6 for the F6 types).
std::size_t dtype_bits(DType dtype);
// Bytes that `elem_count` elements take (packed types round up).
std::size_t storage_bytes(DType dtype, std::size_t elem_count);
// Floating-point types, the 8-bit ones included.
bool is_float(DType dtype);
bool is_int(DType dtype);
// The safetensors spelling ("F32", "BF16", "F8_E4M3") and back.
std::string_view safetensors_dtype_name(DType dtype);
std::optional<DType> dtype_from_safetensors_name(std::string_view name);

// 16-bit float host types: plain bit patterns with conversions that round to
// nearest even and keep NaN a (quiet) NaN.
struct bf16 {
    std::uint16_t bits = 0;
    static bf16 from_float(float v);
    float to_float() const;
};
struct f16 {
    std::uint16_t bits = 0;
    static f16 from_float(float v);
    float to_float() const;
};

template <typename T>
struct DTypeOf;
template <> struct DTypeOf<std::uint8_t> { static constexpr DType value = DType::U8; };
template <> struct DTypeOf<std::uint32_t> { static constexpr DType value = DType::U32; };
template <> struct DTypeOf<std::int16_t> { static constexpr DType value = DType::I16; };
template <> struct DTypeOf<std::int32_t> { static constexpr DType value = DType::I32; };
template <> struct DTypeOf<std::int64_t> { static constexpr DType value = DType::I64; };
template <> struct DTypeOf<bf16> { static constexpr DType value = DType::BF16; };
template <> struct DTypeOf<f16> { static constexpr DType value = DType::F16; };
template <> struct DTypeOf<float> { static constexpr DType value = DType::F32; };
template <> struct DTypeOf<double> { static constexpr DType value = DType::F64; };

template <typename T>
inline constexpr DType dtype_of = DTypeOf<T>::value;

}  // namespace tensor
