#include "velto-nimbrel-core/gguf/metadata_view.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::gguf {
namespace {

using tensor::GgufValueType;

}  // namespace

const GgufValue* MetadataView::find(std::string_view key) const {
    auto it = metadata_->find(full_key(key));
    return it == metadata_->end() ? nullptr : &it->second;
}

void MetadataView::fail(std::string_view key, std::string_view cause) const {
    throw base::Error("`" + full_key(key) + "` `" + std::string(cause) + "`");
}

void MetadataView::has_all_keys(const std::vector<std::string_view>& keys) const { reader().has_all_keys(keys); }

std::string MetadataView::get_string(std::string_view key) const { return reader().get_string(key); }

std::vector<std::string> MetadataView::get_string_array(std::string_view key) const { return reader().get_array(key); }

std::uint32_t MetadataView::get_u32(std::string_view key) const { return reader().get_u32(key); }

std::optional<std::string> MetadataView::optional_string(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr || v->type() != GgufValueType::String) return std::nullopt;
    return v->to_string();
}

std::optional<std::vector<std::string>> MetadataView::optional_string_array(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr || v->type() != GgufValueType::Array) return std::nullopt;
    std::vector<std::string> out;
    for (const GgufValue& e : v->to_vec()) {
        if (e.type() != GgufValueType::String) return std::nullopt;
        out.push_back(e.to_string());
    }
    return out;
}

std::optional<std::vector<float>> MetadataView::optional_f32_array(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr || v->type() != GgufValueType::Array) return std::nullopt;
    std::vector<float> out;
    for (const GgufValue& e : v->to_vec()) {
        if (e.type() != GgufValueType::F32) return std::nullopt;
        out.push_back(e.to_f32());
    }
    return out;
}

std::optional<std::uint32_t> MetadataView::optional_u32(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr || v->type() != GgufValueType::U32) return std::nullopt;
    return v->to_u32();
}

}  // namespace velto_nimbrel_core::gguf
