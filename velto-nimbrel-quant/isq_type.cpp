#include "velto-nimbrel-quant/isq_type.hpp"

#include <cstddef>

namespace velto_nimbrel_quant {

namespace {

struct IsqTypeRow {
    std::string_view name;
    std::string_view text;
    std::size_t block_elems;  // 0: a constant factor instead
    std::size_t block_bytes;  // or the constant factor
};

// In variant order.
constexpr IsqTypeRow kRows[] = {
    {"Q4_0", "q4_0", 32, 18},   {"Q4_1", "q4_1", 32, 20},   {"Q5_0", "q5_0", 32, 22},  {"Q5_1", "q5_1", 32, 24},
    {"Q8_0", "q8_0", 32, 34},   {"Q8_1", "q8_1", 32, 36},   {"Q2K", "q2k", 256, 84},   {"Q3K", "q3k", 256, 110},
    {"Q4K", "q4k", 256, 144},   {"Q5K", "q5k", 256, 176},   {"Q6K", "q6k", 256, 210},  {"Q8K", "q8k", 256, 292},
    {"HQQ8", "hqq8", 0, 2},     {"HQQ4", "hqq4", 0, 4},     {"F8E4M3", "fp8", 0, 2},   {"AFQ8", "afq8", 32, 34},
    {"AFQ6", "afq6", 256, 210}, {"AFQ4", "afq4", 32, 18},   {"AFQ3", "afq3", 256, 110}, {"AFQ2", "afq2", 256, 84},
    {"F8Q8", "f8q8", 32, 33},   {"MXFP4", "mxfp4", 0, 3},
};
static_assert(std::size(kRows) == std::size(kAllIsqTypes));

const IsqTypeRow& row(IsqType t) { return kRows[static_cast<std::size_t>(t)]; }

}  // namespace

std::string_view isq_type_text(IsqType t) { return row(t).text; }
std::string_view isq_type_name(IsqType t) { return row(t).name; }

std::optional<IsqType> isq_type_from_text(std::string_view text) {
    for (IsqType t : kAllIsqTypes)
        if (row(t).text == text) return t;
    return std::nullopt;
}

std::vector<IsqType> candidates_for_bits(std::size_t bits) {
    switch (bits) {
    case 2: return {IsqType::Q2K, IsqType::AFQ2};
    case 3: return {IsqType::Q3K, IsqType::AFQ3};
    case 4: return {IsqType::Q4K, IsqType::AFQ4};
    case 5: return {IsqType::Q5K};
    case 6: return {IsqType::Q6K, IsqType::AFQ6};
    case 8: return {IsqType::Q8_0, IsqType::AFQ8};
    default: return {};
    }
}

std::size_t isq_pack_factor(IsqType t, tensor::DType dtype) {
    const IsqTypeRow& r = row(t);
    if (r.block_elems == 0) return r.block_bytes;
    const std::size_t size = tensor::dtype_size(dtype);
    return (r.block_elems * size + r.block_bytes - 1) / r.block_bytes;
}

bool is_ggml_isq_type(IsqType t) { return static_cast<std::size_t>(t) <= static_cast<std::size_t>(IsqType::Q8K); }

}  // namespace velto_nimbrel_quant
