#pragma once
// Typed reads of a GGUF model's metadata under a dotted prefix, and the
// model-shape values that size its caches and device map.
//
//   GgufMetadata md{"llama", header.metadata};                    // or a merged std::map of all shards
//   md.has_all_keys({"block_count", "embedding_length"});        // names every missing key, then throws
//   std::uint32_t layers = md.get_u32("block_count");              // "`llama.block_count` `value is not a `u32``"
//   GgufModelShape shape = read_gguf_arch_values(header.metadata);

#include "platform/tensor/quantized/gguf.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::utils {

// A model's metadata, full key → value: one file's table in file order, or
// the table merged from all shards. A view; the table outlives it.
class GgufMetadataTable {
public:
    using FileOrder = std::vector<std::pair<std::string, tensor::GgufValue>>;
    using Merged = std::map<std::string, tensor::GgufValue>;
    GgufMetadataTable(const FileOrder& table) : file_order_(&table) {}
    GgufMetadataTable(const Merged& table) : merged_(&table) {}
    const tensor::GgufValue* find(std::string_view key) const;

private:
    const FileOrder* file_order_ = nullptr;
    const Merged* merged_ = nullptr;
};

inline const tensor::GgufValue* find_metadata(const GgufMetadataTable& table, std::string_view key) {
    return table.find(key);
}
// "U32(5)", "String(\"llama\")", "Array([U8(1), U8(2)])".
std::string gguf_value_debug(const tensor::GgufValue& value);

struct GgufMetadata {
    std::string_view path_prefix;
    GgufMetadataTable metadata;

    // Each throws base::Error "`<prefix>.<field>` `<inner error>`".
    std::uint32_t get_u32(std::string_view field) const;
    // Any unsigned kind or a boolean, widened.
    std::uint64_t get_u64(std::string_view field) const;
    float get_f32(std::string_view field) const;
    std::string get_string(std::string_view field) const;
    std::vector<std::string> get_array(std::string_view field) const;
    std::vector<float> get_f32_array(std::string_view field) const;
    // Logs one warning per missing key, then throws "Tokenizer is missing required props".
    void has_all_keys(const std::vector<std::string_view>& fields) const;
    // "general.architecture" must equal `expected` exactly.
    void verify_architecture(std::string_view expected) const;
};

// The architecture values of a text model, in bytes-free counts.
struct GgufModelShape {
    std::uint64_t max_seq_len = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_attn_heads = 0;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t num_layers = 0;
    std::optional<std::uint64_t> key_length;
    std::optional<std::uint64_t> value_length;

    // The model-shape queries. The head dimensions fall back to hidden size /
    // attention heads, and throw base::Error when there are no heads to divide by.
    std::uint64_t num_kv_heads_of(std::size_t) const { return num_kv_heads; }
    std::uint64_t k_head_dim() const;
    std::uint64_t v_head_dim() const;
    std::uint64_t k_head_dim_of(std::size_t) const { return k_head_dim(); }
    std::uint64_t v_head_dim_of(std::size_t) const { return v_head_dim(); }
    bool layer_property(std::size_t) const { return true; }
    // 2 × key/value heads × the larger head dimension.
    std::uint64_t kv_cache_elements_per_token() const;
};

// Reads "general.architecture" and the seven values under its prefix;
// throws base::Error naming the key that is missing or of another kind.
GgufModelShape read_gguf_arch_values(GgufMetadataTable metadata);

}  // namespace velto_nimbrel_core::utils
