#pragma once
// The words of a TOML model-selection file: the architecture, data-type and
// organisation names, the keys each kind of "model" table knows, and the
// readers of "arch", "dtype" and "organization" over a buffered table value.
//
//   NormalLoaderKind k = toml_selector::read_normal_loader_kind("llama");
//   std::size_t n = toml_selector::toml_key_number(TomlModelKind::GGUF, "gqa");  // 7: unknown there
//   auto arch = toml_selector::read_arch_value<MultimodalLoaderKind>(value);      // "qwen2vl" or {qwen2vl = {}}

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velto_nimbrel_core {

// One name per variant, in variant order; the multimodal list has no name
// for the automatic loader.
const json::Enum<NormalLoaderKind>& json_description(const NormalLoaderKind*);
const json::Enum<MultimodalLoaderKind>& json_description(const MultimodalLoaderKind*);
const json::Enum<EmbeddingLoaderKind>& json_description(const EmbeddingLoaderKind*);
const json::Enum<ModelDType>& json_description(const ModelDType*);
const json::Enum<IsqOrganization>& json_description(const IsqOrganization*);

}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core::toml_selector {

// A whole name (exact, case-sensitive) to its variant; any other text throws
// json::Error "unknown variant `X`, expected ..." listing the names in order.
NormalLoaderKind read_normal_loader_kind(std::string_view name);
MultimodalLoaderKind read_multimodal_loader_kind(std::string_view name);
EmbeddingLoaderKind read_embedding_loader_kind(std::string_view name);
ModelDType read_model_dtype(std::string_view name);
IsqOrganization read_isq_organization(std::string_view name);

// The kinds of "model" table, in the order they are tried.
enum class TomlModelKind : std::uint8_t {
    Plain,
    XLora,
    Lora,
    GGUF,
    XLoraGGUF,
    LoraGGUF,
    GGML,
    XLoraGGML,
    LoraGGML,
    MultimodalPlain,
    Embedding,
};
inline constexpr std::size_t kTomlModelKinds = 11;

// "Plain", "XLora", ..., "Embedding".
std::string_view toml_model_kind_name(TomlModelKind kind);
// The keys a kind knows, numbered by their position.
std::span<const std::string_view> toml_kind_keys(TomlModelKind kind);
// The number of `key` in the kind's table; one past the last for a key the
// kind skips. Never fails.
std::size_t toml_key_number(TomlModelKind kind, std::string_view key);

// The value of "arch", "dtype" or "organization" as the buffered table holds
// it: a name, or a one-entry table whose key is a name and whose value is an
// empty table. Throws json::Error (no position): "unknown variant ...",
// "invalid value: map, expected map with a single key", "invalid type: ...,
// expected string or map", "invalid type: ..., expected unit".
template <class E> E read_arch_value(const json::Value& value);
extern template NormalLoaderKind read_arch_value<NormalLoaderKind>(const json::Value&);
extern template MultimodalLoaderKind read_arch_value<MultimodalLoaderKind>(const json::Value&);
extern template EmbeddingLoaderKind read_arch_value<EmbeddingLoaderKind>(const json::Value&);
extern template ModelDType read_arch_value<ModelDType>(const json::Value&);
extern template IsqOrganization read_arch_value<IsqOrganization>(const json::Value&);

// The same as kinds for record fields.
template <class E> json::Kind<E> name_kind();

}  // namespace velto_nimbrel_core::toml_selector
