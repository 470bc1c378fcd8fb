#pragma once
// The target of in-situ quantisation (ISQ): a GGML block type, or one of the
// other quantised layer kinds.

#include "platform/tensor/dtype.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_quant {

// The variant number (0 to 21) indexes every table of this type.
enum class IsqType : std::uint8_t {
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
    HQQ8,
    HQQ4,
    F8E4M3,
    AFQ8,
    AFQ6,
    AFQ4,
    AFQ3,
    AFQ2,
    F8Q8,
    MXFP4,
};

inline constexpr IsqType kAllIsqTypes[] = {
    IsqType::Q4_0, IsqType::Q4_1, IsqType::Q5_0, IsqType::Q5_1, IsqType::Q8_0, IsqType::Q8_1,
    IsqType::Q2K,  IsqType::Q3K,  IsqType::Q4K,  IsqType::Q5K,  IsqType::Q6K,  IsqType::Q8K,
    IsqType::HQQ8, IsqType::HQQ4, IsqType::F8E4M3, IsqType::AFQ8, IsqType::AFQ6, IsqType::AFQ4,
    IsqType::AFQ3, IsqType::AFQ2, IsqType::F8Q8, IsqType::MXFP4,
};

// The text form: "q4_0", "q4k", "hqq8", "fp8" (for F8E4M3), "afq4", "mxfp4".
std::string_view isq_type_text(IsqType t);
// The debug form: the variant name ("Q4_0", "Q4K", "F8E4M3").
std::string_view isq_type_name(IsqType t);
// The variant whose text form is `text` exactly.
std::optional<IsqType> isq_type_from_text(std::string_view text);
// The types that serve a requested bit width, in order of preference (empty
// for widths no type serves).
std::vector<IsqType> candidates_for_bits(std::size_t bits);
// Storage reduction of the type for weights of `dtype`: the unquantised bytes
// of one block over its quantised bytes, rounded up.
std::size_t isq_pack_factor(IsqType t, tensor::DType dtype);
// The first twelve variants, which name GGML block types.
bool is_ggml_isq_type(IsqType t);

}  // namespace velto_nimbrel_quant
