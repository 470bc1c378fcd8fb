#include "velto-nimbrel-core/utils/gguf_metadata.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velto_nimbrel_core::utils {

namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::utils::gguf_metadata";
constexpr std::string_view kMissing = "Expected `Option<gguf_file::Value>` to contain a value";

std::string full_key(std::string_view prefix, std::string_view field) { return fmt::format("{}.{}", prefix, field); }

// Runs `read` on the value under the key, wrapping its error with the key.
template <typename F>
auto typed_read(const GgufMetadata& md, std::string_view field, F&& read) {
    const std::string key = full_key(md.path_prefix, field);
    try {
        const tensor::GgufValue* v = find_metadata(md.metadata, key);
        if (!v) throw base::Error(std::string(kMissing));
        return read(*v);
    } catch (const base::Error& e) {
        base::fail("`{}` `{}`", key, e.what());
    }
}

std::string debug_list(const std::vector<tensor::GgufValue>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + gguf_value_debug(v);
    return out;
}
}  // namespace

const tensor::GgufValue* GgufMetadataTable::find(std::string_view key) const {
    if (merged_) {
        const auto it = merged_->find(std::string(key));
        return it == merged_->end() ? nullptr : &it->second;
    }
    const auto it = std::find_if(file_order_->begin(), file_order_->end(), [&](const auto& kv) { return kv.first == key; });
    return it == file_order_->end() ? nullptr : &it->second;
}

std::string gguf_value_debug(const tensor::GgufValue& value) {
    using T = tensor::GgufValueType;
    switch (value.type()) {
        case T::U8: return fmt::format("U8({})", value.to_u8());
        case T::I8: return fmt::format("I8({})", value.to_i8());
        case T::U16: return fmt::format("U16({})", value.to_u16());
        case T::I16: return fmt::format("I16({})", value.to_i16());
        case T::U32: return fmt::format("U32({})", value.to_u32());
        case T::I32: return fmt::format("I32({})", value.to_i32());
        case T::U64: return fmt::format("U64({})", value.to_u64());
        case T::I64: return fmt::format("I64({})", value.to_i64());
        case T::F32: return fmt::format("F32({})", value.to_f32());
        case T::F64: return fmt::format("F64({})", value.to_f64());
        case T::Bool: return fmt::format("Bool({})", value.to_bool());
        case T::String: return fmt::format("String({:?})", value.to_string());
        case T::Array: return fmt::format("Array([{}])", debug_list(value.to_vec()));
    }
    return "Unknown";
}

std::uint32_t GgufMetadata::get_u32(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) { return v.to_u32(); });
}

std::uint64_t GgufMetadata::get_u64(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) { return v.to_u64(); });
}

float GgufMetadata::get_f32(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) { return v.to_f32(); });
}

std::string GgufMetadata::get_string(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) { return v.to_string(); });
}

std::vector<std::string> GgufMetadata::get_array(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) {
        std::vector<std::string> out;
        for (const auto& e : v.to_vec()) out.push_back(e.to_string());
        return out;
    });
}

std::vector<float> GgufMetadata::get_f32_array(std::string_view field) const {
    return typed_read(*this, field, [](const tensor::GgufValue& v) {
        std::vector<float> out;
        for (const auto& e : v.to_vec()) out.push_back(e.to_f32());
        return out;
    });
}

void GgufMetadata::has_all_keys(const std::vector<std::string_view>& fields) const {
    bool missing = false;
    for (std::string_view field : fields) {
        const std::string key = full_key(path_prefix, field);
        if (find_metadata(metadata, key)) continue;
        missing = true;
        PV_WARN("Expected GGUF metadata to have key: `{}`", key);
    }
    if (missing) base::fail("Tokenizer is missing required props");
}

void GgufMetadata::verify_architecture(std::string_view expected) const {
    const tensor::GgufValue* v = find_metadata(metadata, "general.architecture");
    if (!v) throw base::Error(std::string(kMissing));
    const std::string& got = v->to_string();
    if (got != expected) base::fail("Expected `{}` architecture, got `{}`.", expected, got);
}

std::uint64_t GgufModelShape::k_head_dim() const {
    if (key_length) return *key_length;
    if (num_attn_heads == 0) base::fail("GGUF model has no attention heads to derive the key head dimension from");
    return hidden_size / num_attn_heads;
}

std::uint64_t GgufModelShape::v_head_dim() const {
    if (value_length) return *value_length;
    if (num_attn_heads == 0) base::fail("GGUF model has no attention heads to derive the value head dimension from");
    return hidden_size / num_attn_heads;
}

std::uint64_t GgufModelShape::kv_cache_elements_per_token() const {
    return 2 * num_kv_heads * std::max(k_head_dim(), v_head_dim());
}

GgufModelShape read_gguf_arch_values(GgufMetadataTable metadata) {
    const GgufMetadata general{"general", metadata};
    const std::string arch = general.get_string("architecture");
    const GgufMetadata md{arch, metadata};
    GgufModelShape shape;
    shape.max_seq_len = md.get_u64("context_length");
    shape.hidden_size = md.get_u64("embedding_length");
    shape.num_attn_heads = md.get_u64("attention.head_count");
    shape.num_kv_heads = md.get_u64("attention.head_count_kv");
    shape.num_layers = md.get_u64("block_count");
    if (find_metadata(metadata, full_key(arch, "attention.key_length")))
        shape.key_length = md.get_u64("attention.key_length");
    if (find_metadata(metadata, full_key(arch, "attention.value_length")))
        shape.value_length = md.get_u64("attention.value_length");
    return shape;
}

}  // namespace velto_nimbrel_core::utils
