#pragma once
// The view of a GGUF model spread over one or more shard files: every shard's
// header, the open shard files, the metadata of all shards merged (the last
// shard wins) and the architecture.
//
//     GgufContent c;                       // filled by the GGUF loader
//     c.contents.push_back(shard_from_header(file_header));
//     c.readers.push_back(&stream);        // borrowed; entry i belongs to contents[i]
//     tensor::QTensor w = c.tensor("blk.0.attn_q.weight", tensor::Device::cpu());

#include "platform/tensor/device.hpp"
#include "platform/tensor/quantized/gguf.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto_nimbrel_core::gguf {

enum class GGUFArchitecture : std::uint8_t {
    Llama, Mpt, Gptneox, Gptj, Gpt2, Bloom, Falcon, Mamba, Rwkv, Phi2, Phi3, Starcoder2, Qwen2, Qwen3, Qwen3moe,
    Mistral3,
};
// "llama", "mpt", ..., "mistral3".
std::string_view architecture_name(GGUFArchitecture arch);
// "Llama", "Mpt", ..., "Qwen3MoE", "Mistral3": the names in refusals.
std::string_view architecture_debug_name(GGUFArchitecture arch);
// The architecture of an exact (already lower-cased) name.
std::optional<GGUFArchitecture> architecture_from_name(std::string_view name);

using GgufValue = tensor::GgufValue;
// The fifteen block types, in the library's order (F32 ... Q8K).
using GgufTensorType = tensor::GgmlDType;

struct GgufTensorInfo {
    std::vector<std::uint64_t> dims;  // as stored, innermost first
    GgufTensorType dtype = GgufTensorType::F32;
    std::uint64_t offset = 0;  // from the shard's tensor_data_offset
};

struct GgufShard {
    std::map<std::string, GgufValue> metadata;
    std::unordered_map<std::string, GgufTensorInfo> tensor_infos;
    std::uint64_t tensor_data_offset = 0;  // absolute, aligned
    std::uint32_t version = 3;
};
GgufShard shard_from_header(const tensor::GgufHeader& header);

struct GgufContent {
    std::vector<GgufShard> contents;
    std::vector<std::istream*> readers;  // borrowed from the loader, same order as contents
    // The mapped shard files (same order), read without a copy when present.
    std::vector<std::shared_ptr<const tensor::GgufFile>> mapped;
    std::map<std::string, GgufValue> all_metadata;
    GGUFArchitecture arch = GGUFArchitecture::Llama;

    // Some shard holds "output.weight".
    bool has_output_weight() const;
    // Some shard holds the tensor.
    bool has_tensor(std::string_view name) const;
    // The first shard's info; throws "Cannot find tensor info for <name>".
    const GgufTensorInfo& get_tensor_info(std::string_view name) const;
    // The tensor's blocks from the first shard (mapped or with an open
    // reader) that holds it: a window into a mapped shard, else read from
    // its reader. Throws base::Error.
    tensor::QTensor tensor(std::string_view name, const tensor::Device& device);
};

// The shard files of one model, mapped, and the view over them.
struct GgufShardFiles {
    GgufContent content;
};
// Maps the shards in order, reads every header, checks "split.count",
// merges the metadata (the last shard wins) and takes the architecture from
// "general.architecture" (the last shard holding it wins). Throws base::Error.
GgufShardFiles open_gguf_shards(const std::vector<std::filesystem::path>& paths);

// The display text of a metadata value: numbers in decimal (floats in their
// shortest form, never with an exponent), texts unquoted, arrays flattened and
// joined by ", ".
std::string gguf_value_to_text(const GgufValue& value);
// "F32, F16, BF16, Q4_0, ..., Q8K".
std::string supported_gguf_dtypes_text();

}  // namespace velto_nimbrel_core::gguf

template <>
struct fmt::formatter<velto_nimbrel_core::gguf::GGUFArchitecture> : fmt::formatter<std::string_view> {
    auto format(velto_nimbrel_core::gguf::GGUFArchitecture a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velto_nimbrel_core::gguf::architecture_name(a), ctx);
    }
};
