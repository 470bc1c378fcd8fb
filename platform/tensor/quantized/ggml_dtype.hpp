#pragma once
// GGML block types: how a quantised tensor's values are packed, block by
// block, in GGUF and GGML files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tensor {

// In the library's own order (the order of messages that list them).
enum class GgmlDType : std::uint8_t {
    F32,
    F16,
    BF16,
    Q4_0,
    Q4_1,
    Q5_0,
    Q5_1,
    Q8_0,
    Q8_1,
    Q2K,
    Q3K,
    Q4K,
    Q5K,
    Q6K,
    Q8K,
};

inline constexpr GgmlDType kAllGgmlDTypes[] = {
    GgmlDType::F32,  GgmlDType::F16,  GgmlDType::BF16, GgmlDType::Q4_0, GgmlDType::Q4_1,
    GgmlDType::Q5_0, GgmlDType::Q5_1, GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,
    GgmlDType::Q3K,  GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K,
};

// Values per block: 1 for the float kinds, 32 for Q4_0 to Q8_1, 256 for the K types.
std::size_t ggml_block_size(GgmlDType t);
// Bytes per block (18 for Q4_0, 144 for Q4K, ...).
std::size_t ggml_type_size(GgmlDType t);
// Bytes of `n` values; `n` must be a multiple of the block size.
std::size_t ggml_row_bytes(GgmlDType t, std::size_t n);
bool is_quantized(GgmlDType t);  // false for F32, F16, BF16
// "F32", "Q4_0", "Q4K", ...
std::string_view ggml_dtype_name(GgmlDType t);
// All fifteen names joined by ", ".
std::string supported_ggml_dtypes_text();

// The published type numbering of GGUF (and legacy GGML) files: F32 0, F16 1,
// Q4_0 2, ..., Q8_K 15, BF16 30.
std::uint32_t gguf_type_id(GgmlDType t);
// The block type of a file's type id, or nullopt for ids this library does
// not read (the IQ types, ternary types, removed ids, ...).
std::optional<GgmlDType> ggml_dtype_from_gguf_id(std::uint32_t id);
// The file format's name of a type id ("Q4_K", "IQ2_XXS"), or "" when the id
// names nothing known; for messages.
std::string_view gguf_type_id_name(std::uint32_t id);

// The 8-bit block type that activations are quantised to for products with
// weights of type `t` (Q8_0, Q8_1 or Q8K).
GgmlDType ggml_vec_dot_type(GgmlDType t);

}  // namespace tensor
