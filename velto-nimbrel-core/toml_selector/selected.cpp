#include "velto-nimbrel-core/toml_selector/selected.hpp"

#include <array>
#include <sstream>
#include <utility>

namespace velto_nimbrel_core::toml_selector {

namespace selected {

namespace {

template <class E> json::Kind<std::optional<E>> optional_name() {
    static const json::Kind<std::optional<E>> k = json::optional(name_kind<E>());
    return k;
}

}  // namespace

#define PV_TEXT(T, key) json::field(#key, &T::key)
#define PV_COUNT(T, key, value) json::field(#key, &T::key).or_default(value)
#define PV_DTYPE(T) json::field("dtype", &T::dtype, name_kind<ModelDType>()).or_default(ModelDType::Auto)

const json::Record<Plain>& json_description(const Plain*) {
    static const json::Record<Plain> r(
        "Plain",
        {
            PV_TEXT(Plain, model_id),
            json::field("arch", &Plain::arch, optional_name<NormalLoaderKind>()),
            PV_DTYPE(Plain),
            PV_TEXT(Plain, topology),
            json::field("organization", &Plain::organization, optional_name<IsqOrganization>()),
            PV_TEXT(Plain, write_uqff),
            PV_TEXT(Plain, from_uqff),
            PV_TEXT(Plain, imatrix),
            PV_TEXT(Plain, calibration_file),
            PV_COUNT(Plain, max_seq_len, 4096),
            PV_COUNT(Plain, max_batch_size, 1),
            PV_TEXT(Plain, hf_cache_path),
        },
        {.object_only = true});
    return r;
}

const json::Record<XLora>& json_description(const XLora*) {
    static const json::Record<XLora> r(
        "XLora",
        {
            PV_TEXT(XLora, model_id),
            PV_TEXT(XLora, xlora_model_id),
            PV_TEXT(XLora, order),
            PV_TEXT(XLora, tgt_non_granular_index),
            json::field("arch", &XLora::arch, optional_name<NormalLoaderKind>()),
            PV_DTYPE(XLora),
            PV_TEXT(XLora, topology),
            PV_TEXT(XLora, write_uqff),
            PV_TEXT(XLora, from_uqff),
            PV_COUNT(XLora, max_seq_len, 4096),
            PV_COUNT(XLora, max_batch_size, 1),
            PV_TEXT(XLora, hf_cache_path),
        },
        {.object_only = true});
    return r;
}

const json::Record<Lora>& json_description(const Lora*) {
    static const json::Record<Lora> r(
        "Lora",
        {
            PV_TEXT(Lora, model_id),
            PV_TEXT(Lora, adapter_model_ids),
            json::field("arch", &Lora::arch, optional_name<NormalLoaderKind>()),
            PV_DTYPE(Lora),
            PV_TEXT(Lora, topology),
            PV_TEXT(Lora, write_uqff),
            PV_TEXT(Lora, from_uqff),
            PV_COUNT(Lora, max_seq_len, 4096),
            PV_COUNT(Lora, max_batch_size, 1),
            PV_TEXT(Lora, hf_cache_path),
        },
        {.object_only = true});
    return r;
}

const json::Record<GGUF>& json_description(const GGUF*) {
    static const json::Record<GGUF> r("GGUF",
                                      {
                                          PV_TEXT(GGUF, tok_model_id),
                                          PV_TEXT(GGUF, quantized_model_id),
                                          PV_TEXT(GGUF, quantized_filename),
                                          PV_DTYPE(GGUF),
                                          PV_TEXT(GGUF, topology),
                                          PV_COUNT(GGUF, max_seq_len, 4096),
                                          PV_COUNT(GGUF, max_batch_size, 1),
                                      },
                                      {.object_only = true});
    return r;
}

const json::Record<XLoraGGUF>& json_description(const XLoraGGUF*) {
    static const json::Record<XLoraGGUF> r("XLoraGGUF",
                                           {
                                               PV_TEXT(XLoraGGUF, tok_model_id),
                                               PV_TEXT(XLoraGGUF, quantized_model_id),
                                               PV_TEXT(XLoraGGUF, quantized_filename),
                                               PV_TEXT(XLoraGGUF, xlora_model_id),
                                               PV_TEXT(XLoraGGUF, order),
                                               PV_TEXT(XLoraGGUF, tgt_non_granular_index),
                                               PV_DTYPE(XLoraGGUF),
                                               PV_TEXT(XLoraGGUF, topology),
                                               PV_COUNT(XLoraGGUF, max_seq_len, 4096),
                                               PV_COUNT(XLoraGGUF, max_batch_size, 1),
                                           },
                                           {.object_only = true});
    return r;
}

const json::Record<LoraGGUF>& json_description(const LoraGGUF*) {
    static const json::Record<LoraGGUF> r("LoraGGUF",
                                          {
                                              PV_TEXT(LoraGGUF, tok_model_id),
                                              PV_TEXT(LoraGGUF, quantized_model_id),
                                              PV_TEXT(LoraGGUF, quantized_filename),
                                              PV_TEXT(LoraGGUF, adapters_model_id),
                                              PV_TEXT(LoraGGUF, order),
                                              PV_DTYPE(LoraGGUF),
                                              PV_TEXT(LoraGGUF, topology),
                                              PV_COUNT(LoraGGUF, max_seq_len, 4096),
                                              PV_COUNT(LoraGGUF, max_batch_size, 1),
                                          },
                                          {.object_only = true});
    return r;
}

const json::Record<GGML>& json_description(const GGML*) {
    static const json::Record<GGML> r("GGML",
                                      {
                                          PV_TEXT(GGML, tok_model_id),
                                          PV_TEXT(GGML, quantized_model_id),
                                          PV_TEXT(GGML, quantized_filename),
                                          PV_COUNT(GGML, gqa, 1),
                                          PV_DTYPE(GGML),
                                          PV_TEXT(GGML, topology),
                                          PV_COUNT(GGML, max_seq_len, 4096),
                                          PV_COUNT(GGML, max_batch_size, 1),
                                      },
                                      {.object_only = true});
    return r;
}

const json::Record<XLoraGGML>& json_description(const XLoraGGML*) {
    static const json::Record<XLoraGGML> r("XLoraGGML",
                                           {
                                               PV_TEXT(XLoraGGML, tok_model_id),
                                               PV_TEXT(XLoraGGML, quantized_model_id),
                                               PV_TEXT(XLoraGGML, quantized_filename),
                                               PV_TEXT(XLoraGGML, xlora_model_id),
                                               PV_TEXT(XLoraGGML, order),
                                               PV_TEXT(XLoraGGML, tgt_non_granular_index),
                                               PV_COUNT(XLoraGGML, gqa, 1),
                                               PV_DTYPE(XLoraGGML),
                                               PV_TEXT(XLoraGGML, topology),
                                               PV_COUNT(XLoraGGML, max_seq_len, 4096),
                                               PV_COUNT(XLoraGGML, max_batch_size, 1),
                                           },
                                           {.object_only = true});
    return r;
}

const json::Record<LoraGGML>& json_description(const LoraGGML*) {
    static const json::Record<LoraGGML> r("LoraGGML",
                                          {
                                              PV_TEXT(LoraGGML, tok_model_id),
                                              PV_TEXT(LoraGGML, quantized_model_id),
                                              PV_TEXT(LoraGGML, quantized_filename),
                                              PV_TEXT(LoraGGML, adapters_model_id),
                                              PV_TEXT(LoraGGML, order),
                                              PV_COUNT(LoraGGML, gqa, 1),
                                              PV_DTYPE(LoraGGML),
                                              PV_TEXT(LoraGGML, topology),
                                              PV_COUNT(LoraGGML, max_seq_len, 4096),
                                              PV_COUNT(LoraGGML, max_batch_size, 1),
                                          },
                                          {.object_only = true});
    return r;
}

const json::Record<MultimodalPlain>& json_description(const MultimodalPlain*) {
    static const json::Record<MultimodalPlain> r(
        "MultimodalPlain",
        {
            PV_TEXT(MultimodalPlain, model_id),
            json::field("arch", &MultimodalPlain::arch, optional_name<MultimodalLoaderKind>()),
            PV_DTYPE(MultimodalPlain),
            PV_TEXT(MultimodalPlain, topology),
            PV_TEXT(MultimodalPlain, write_uqff),
            PV_TEXT(MultimodalPlain, from_uqff),
            PV_TEXT(MultimodalPlain, max_edge),
            PV_TEXT(MultimodalPlain, calibration_file),
            PV_TEXT(MultimodalPlain, imatrix),
            PV_COUNT(MultimodalPlain, max_seq_len, 4096),
            PV_COUNT(MultimodalPlain, max_batch_size, 1),
            PV_COUNT(MultimodalPlain, max_num_images, 1),
            PV_COUNT(MultimodalPlain, max_image_length, 1024),
            PV_TEXT(MultimodalPlain, hf_cache_path),
            json::field("organization", &MultimodalPlain::organization, optional_name<IsqOrganization>()),
        },
        {.object_only = true});
    return r;
}

const json::Record<Embedding>& json_description(const Embedding*) {
    static const json::Record<Embedding> r(
        "Embedding",
        {
            PV_TEXT(Embedding, model_id),
            PV_TEXT(Embedding, tokenizer_json),
            json::field("arch", &Embedding::arch, optional_name<EmbeddingLoaderKind>()),
            PV_DTYPE(Embedding),
            PV_TEXT(Embedding, topology),
            PV_TEXT(Embedding, write_uqff),
            PV_TEXT(Embedding, from_uqff),
            PV_TEXT(Embedding, hf_cache_path),
        },
        {.object_only = true});
    return r;
}

#undef PV_TEXT
#undef PV_COUNT
#undef PV_DTYPE

}  // namespace selected

namespace {

// The date-time table's key, as the TOML reader hands such values on.
constexpr const char* kDatetimeKey = "$__toml_private_datetime";

template <class T> std::string printed(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Keys whose value would be lost by a kind that skips them: the adapters,
// the GGML grouping and the quantised file.
constexpr std::string_view kTellingKeys[] = {"xlora_model_id",     "order",
                                             "tgt_non_granular_index", "adapter_model_ids",
                                             "adapters_model_id",  "gqa",
                                             "quantized_model_id", "quantized_filename"};

bool skips_telling_key(TomlModelKind kind, const json::Value& table) {
    const std::size_t unknown = toml_kind_keys(kind).size();
    for (const std::string_view key : kTellingKeys)
        if (table.find(key) && toml_key_number(kind, key) == unknown) return true;
    return false;
}

template <std::size_t I> bool try_kind(const json::Value& table, TomlModelSelected& out) {
    using Alt = std::variant_alternative_t<I, TomlModelSelected>;
    if (skips_telling_key(static_cast<TomlModelKind>(I), table)) return false;
    try {
        out = json::from_value<Alt>(table);
        return true;
    } catch (const base::Error&) {
        return false;
    }
}

template <std::size_t... I> bool try_kinds(const json::Value& table, TomlModelSelected& out, std::index_sequence<I...>) {
    return (try_kind<I>(table, out) || ...);
}

}  // namespace

json::Value toml_to_value(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: {
        json::Object out;
        for (const auto& [k, v] : *node.as_table()) out.append(std::string(k.str()), toml_to_value(v));
        return json::Value(std::move(out));
    }
    case toml::node_type::array: {
        json::Array out;
        for (const auto& v : *node.as_array()) out.push_back(toml_to_value(v));
        return json::Value(std::move(out));
    }
    case toml::node_type::string: return json::Value(node.as_string()->get());
    case toml::node_type::integer: {
        const std::int64_t i = node.as_integer()->get();
        if (i >= 0) return json::Value(static_cast<std::uint64_t>(i));
        return json::Value(static_cast<long long>(i));
    }
    case toml::node_type::floating_point: return json::Value::from_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return json::Value(node.as_boolean()->get());
    case toml::node_type::date: return json::Value::object({{kDatetimeKey, printed(node.as_date()->get())}});
    case toml::node_type::time: return json::Value::object({{kDatetimeKey, printed(node.as_time()->get())}});
    case toml::node_type::date_time:
        return json::Value::object({{kDatetimeKey, printed(node.as_date_time()->get())}});
    default: return json::Value();
    }
}

TomlModelSelected select_toml_model(const json::Value& table) {
    TomlModelSelected out;
    if (!try_kinds(table, out, std::make_index_sequence<kTomlModelKinds>()))
        throw json::Error("data did not match any variant of untagged enum TomlModelSelected");
    return out;
}

}  // namespace velto_nimbrel_core::toml_selector
