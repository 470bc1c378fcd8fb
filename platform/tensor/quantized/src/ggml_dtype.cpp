// Sizes, names and file ids of the GGML block types.

#include "platform/tensor/quantized/ggml_dtype.hpp"

#include "platform/base/error.hpp"

namespace tensor {
namespace {

struct TypeInfo {
    std::string_view name;
    std::size_t block;
    std::size_t bytes;
    std::uint32_t gguf_id;
};

// Indexed by GgmlDType.
constexpr TypeInfo kInfo[] = {
    {"F32", 1, 4, 0},       {"F16", 1, 2, 1},       {"BF16", 1, 2, 30},     {"Q4_0", 32, 18, 2},
    {"Q4_1", 32, 20, 3},    {"Q5_0", 32, 22, 6},    {"Q5_1", 32, 24, 7},    {"Q8_0", 32, 34, 8},
    {"Q8_1", 32, 36, 9},    {"Q2K", 256, 84, 10},   {"Q3K", 256, 110, 11},  {"Q4K", 256, 144, 12},
    {"Q5K", 256, 176, 13},  {"Q6K", 256, 210, 14},  {"Q8K", 256, 292, 15},
};

const TypeInfo& info(GgmlDType t) { return kInfo[static_cast<std::size_t>(t)]; }

}  // namespace

std::size_t ggml_block_size(GgmlDType t) { return info(t).block; }
std::size_t ggml_type_size(GgmlDType t) { return info(t).bytes; }

std::size_t ggml_row_bytes(GgmlDType t, std::size_t n) {
    if (n % info(t).block != 0)
        base::panicf("{} values are not whole blocks of {} ({} per block)", n, info(t).name, info(t).block);
    return n / info(t).block * info(t).bytes;
}

bool is_quantized(GgmlDType t) { return t != GgmlDType::F32 && t != GgmlDType::F16 && t != GgmlDType::BF16; }
std::string_view ggml_dtype_name(GgmlDType t) { return info(t).name; }

std::string supported_ggml_dtypes_text() {
    std::string out;
    for (GgmlDType t : kAllGgmlDTypes) {
        if (!out.empty()) out += ", ";
        out += info(t).name;
    }
    return out;
}

std::uint32_t gguf_type_id(GgmlDType t) { return info(t).gguf_id; }

std::optional<GgmlDType> ggml_dtype_from_gguf_id(std::uint32_t id) {
    for (GgmlDType t : kAllGgmlDTypes)
        if (info(t).gguf_id == id) return t;
    return std::nullopt;
}

std::string_view gguf_type_id_name(std::uint32_t id) {
    static constexpr std::string_view kNames[] = {
        "F32",     "F16",    "Q4_0",    "Q4_1",  "",       "",      "Q5_0",  "Q5_1",  "Q8_0",  "Q8_1",
        "Q2_K",    "Q3_K",   "Q4_K",    "Q5_K",  "Q6_K",   "Q8_K",  "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S",
        "IQ4_NL",  "IQ3_S",  "IQ2_S",   "IQ4_XS", "I8",    "I16",   "I32",   "I64",   "F64",   "IQ1_M",
        "BF16",    "",       "",        "",      "TQ1_0",  "TQ2_0", "",      "",      "",      "MXFP4",
    };
    return id < std::size(kNames) ? kNames[id] : std::string_view();
}

GgmlDType ggml_vec_dot_type(GgmlDType t) {
    switch (t) {
        case GgmlDType::Q4_1:
        case GgmlDType::Q5_1: return GgmlDType::Q8_1;
        case GgmlDType::Q2K:
        case GgmlDType::Q3K:
        case GgmlDType::Q4K:
        case GgmlDType::Q5K:
        case GgmlDType::Q6K:
        case GgmlDType::Q8K: return GgmlDType::Q8K;
        default: return GgmlDType::Q8_0;
    }
}

}  // namespace tensor
