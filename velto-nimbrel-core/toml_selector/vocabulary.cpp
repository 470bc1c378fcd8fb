#include "velto-nimbrel-core/toml_selector/vocabulary.hpp"

#include <array>

namespace velto_nimbrel_core {

const json::Enum<NormalLoaderKind>& json_description(const NormalLoaderKind*) {
    using K = NormalLoaderKind;
    static const json::Enum<K> e("NormalLoaderType", {
                                                         {K::Mistral, {"mistral"}},
                                                         {K::Gemma, {"gemma"}},
                                                         {K::Mixtral, {"mixtral"}},
                                                         {K::Llama, {"llama"}},
                                                         {K::Phi2, {"phi2"}},
                                                         {K::Phi3, {"phi3"}},
                                                         {K::Qwen2, {"qwen2"}},
                                                         {K::Gemma2, {"gemma2"}},
                                                         {K::Starcoder2, {"starcoder2"}},
                                                         {K::Phi3_5MoE, {"phi3.5moe"}},
                                                         {K::DeepSeekV2, {"deepseekv2"}},
                                                         {K::DeepSeekV3, {"deepseekv3"}},
                                                         {K::Qwen3, {"qwen3"}},
                                                         {K::GLM4, {"glm4"}},
                                                         {K::GLM4MoeLite, {"glm4moelite"}},
                                                         {K::GLM4Moe, {"glm4moe"}},
                                                         {K::Qwen3Moe, {"qwen3moe"}},
                                                         {K::SmolLm3, {"smollm3"}},
                                                         {K::GraniteMoeHybrid, {"granitemoehybrid"}},
                                                         {K::GptOss, {"gpt_oss"}},
                                                         {K::Qwen3Next, {"qwen3next"}},
                                                     });
    return e;
}

const json::Enum<MultimodalLoaderKind>& json_description(const MultimodalLoaderKind*) {
    using K = MultimodalLoaderKind;
    static const json::Enum<K> e("MultimodalLoaderType", {
                                                             {K::Phi3V, {"phi3v"}},
                                                             {K::Idefics2, {"idefics2"}},
                                                             {K::LlavaNext, {"llava_next"}},
                                                             {K::Llava, {"llava"}},
                                                             {K::VLlama, {"vllama"}},
                                                             {K::Qwen2VL, {"qwen2vl"}},
                                                             {K::Idefics3, {"idefics3"}},
                                                             {K::MiniCpmO, {"minicpmo"}},
                                                             {K::Phi4MM, {"phi4mm"}},
                                                             {K::Qwen2_5VL, {"qwen2_5vl"}},
                                                             {K::Gemma3, {"gemma3"}},
                                                             {K::Mistral3, {"mistral3"}},
                                                             {K::Llama4, {"llama4"}},
                                                             {K::Gemma3n, {"gemma3n"}},
                                                             {K::Qwen3VL, {"qwen3vl"}},
                                                             {K::Qwen3VLMoE, {"qwen3vlmoe"}},
                                                             {K::Qwen3_5, {"qwen3_5"}},
                                                             {K::Qwen3_5MoE, {"qwen3_5moe"}},
                                                             {K::Voxtral, {"voxtral"}},
                                                             {K::Gemma4, {"gemma4"}},
                                                         });
    return e;
}

const json::Enum<EmbeddingLoaderKind>& json_description(const EmbeddingLoaderKind*) {
    using K = EmbeddingLoaderKind;
    static const json::Enum<K> e("EmbeddingLoaderType",
                                 {{K::EmbeddingGemma, {"embeddinggemma"}}, {K::Qwen3Embedding, {"qwen3embedding"}}});
    return e;
}

const json::Enum<ModelDType>& json_description(const ModelDType*) {
    using K = ModelDType;
    static const json::Enum<K> e("ModelDType",
                                 {{K::Auto, {"auto"}}, {K::BF16, {"bf16"}}, {K::F16, {"f16"}}, {K::F32, {"f32"}}});
    return e;
}

const json::Enum<IsqOrganization>& json_description(const IsqOrganization*) {
    // The variants in their declared order: Default, Moqe.
    static const json::Enum<IsqOrganization> e(
        "IsqOrganization", {{static_cast<IsqOrganization>(0), {"default"}}, {static_cast<IsqOrganization>(1), {"moqe"}}});
    return e;
}

}  // namespace velto_nimbrel_core

namespace velto_nimbrel_core::toml_selector {

namespace {

using Keys = std::span<const std::string_view>;

constexpr std::string_view kPlain[] = {"model_id",   "arch",          "dtype",       "topology",
                                       "organization", "write_uqff",  "from_uqff",   "imatrix",
                                       "calibration_file", "max_seq_len", "max_batch_size", "hf_cache_path"};
constexpr std::string_view kXLora[] = {"model_id",  "xlora_model_id", "order",      "tgt_non_granular_index",
                                       "arch",      "dtype",          "topology",   "write_uqff",
                                       "from_uqff", "max_seq_len",    "max_batch_size", "hf_cache_path"};
constexpr std::string_view kLora[] = {"model_id",  "adapter_model_ids", "arch",        "dtype",          "topology",
                                      "write_uqff", "from_uqff",        "max_seq_len", "max_batch_size", "hf_cache_path"};
constexpr std::string_view kGguf[] = {"tok_model_id", "quantized_model_id", "quantized_filename", "dtype",
                                      "topology",     "max_seq_len",        "max_batch_size"};
constexpr std::string_view kXLoraGguf[] = {"tok_model_id", "quantized_model_id",     "quantized_filename",
                                           "xlora_model_id", "order",                "tgt_non_granular_index",
                                           "dtype",        "topology",               "max_seq_len",
                                           "max_batch_size"};
constexpr std::string_view kLoraGguf[] = {"tok_model_id", "quantized_model_id", "quantized_filename",
                                          "adapters_model_id", "order",          "dtype",
                                          "topology",     "max_seq_len",        "max_batch_size"};
constexpr std::string_view kGgml[] = {"tok_model_id", "quantized_model_id", "quantized_filename", "gqa",
                                      "dtype",        "topology",           "max_seq_len",        "max_batch_size"};
constexpr std::string_view kXLoraGgml[] = {"tok_model_id", "quantized_model_id", "quantized_filename",
                                           "xlora_model_id", "order",            "tgt_non_granular_index",
                                           "gqa",          "dtype",              "topology",
                                           "max_seq_len",  "max_batch_size"};
constexpr std::string_view kLoraGgml[] = {"tok_model_id", "quantized_model_id", "quantized_filename",
                                          "adapters_model_id", "order",          "gqa",
                                          "dtype",        "topology",           "max_seq_len",
                                          "max_batch_size"};
constexpr std::string_view kMultimodal[] = {"model_id",    "arch",           "dtype",          "topology",
                                            "write_uqff",  "from_uqff",      "max_edge",       "calibration_file",
                                            "imatrix",     "max_seq_len",    "max_batch_size", "max_num_images",
                                            "max_image_length", "hf_cache_path", "organization"};
constexpr std::string_view kEmbedding[] = {"model_id", "tokenizer_json", "arch",      "dtype",
                                           "topology", "write_uqff",     "from_uqff", "hf_cache_path"};

constexpr std::array<Keys, kTomlModelKinds> kKeys = {
    Keys(kPlain),     Keys(kXLora),     Keys(kLora),      Keys(kGguf),      Keys(kXLoraGguf),  Keys(kLoraGguf),
    Keys(kGgml),      Keys(kXLoraGgml), Keys(kLoraGgml),  Keys(kMultimodal), Keys(kEmbedding),
};

constexpr std::array<std::string_view, kTomlModelKinds> kKindNames = {
    "Plain", "XLora", "Lora", "GGUF", "XLoraGGUF", "LoraGGUF", "GGML", "XLoraGGML", "LoraGGML", "MultimodalPlain",
    "Embedding"};

}  // namespace

NormalLoaderKind read_normal_loader_kind(std::string_view name) {
    return json::description<NormalLoaderKind>().from_name(name);
}
MultimodalLoaderKind read_multimodal_loader_kind(std::string_view name) {
    return json::description<MultimodalLoaderKind>().from_name(name);
}
EmbeddingLoaderKind read_embedding_loader_kind(std::string_view name) {
    return json::description<EmbeddingLoaderKind>().from_name(name);
}
ModelDType read_model_dtype(std::string_view name) { return json::description<ModelDType>().from_name(name); }
IsqOrganization read_isq_organization(std::string_view name) {
    return json::description<IsqOrganization>().from_name(name);
}

std::string_view toml_model_kind_name(TomlModelKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

std::span<const std::string_view> toml_kind_keys(TomlModelKind kind) { return kKeys.at(static_cast<std::size_t>(kind)); }

std::size_t toml_key_number(TomlModelKind kind, std::string_view key) {
    const Keys keys = toml_kind_keys(kind);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return keys.size();
}

template <class E> E read_arch_value(const json::Value& value) {
    // TOML has no null: the one-entry form writes its empty value as an
    // empty table, which the enumeration reader takes as null.
    if (value.is_object() && value.size() == 1) {
        const auto& [name, content] = value.as_object().at_index(0);
        if (content.is_object() && content.size() == 0)
            return json::from_value(json::description<E>(), json::Value::object({{name, json::Value()}}));
    }
    return json::from_value(json::description<E>(), value);
}

template NormalLoaderKind read_arch_value<NormalLoaderKind>(const json::Value&);
template MultimodalLoaderKind read_arch_value<MultimodalLoaderKind>(const json::Value&);
template EmbeddingLoaderKind read_arch_value<EmbeddingLoaderKind>(const json::Value&);
template ModelDType read_arch_value<ModelDType>(const json::Value&);
template IsqOrganization read_arch_value<IsqOrganization>(const json::Value&);

template <class E> json::Kind<E> name_kind() {
    static const json::Kind<E> k = json::custom<E>([](const json::Value& v, E& out) { out = read_arch_value<E>(v); });
    return k;
}

template json::Kind<NormalLoaderKind> name_kind<NormalLoaderKind>();
template json::Kind<MultimodalLoaderKind> name_kind<MultimodalLoaderKind>();
template json::Kind<EmbeddingLoaderKind> name_kind<EmbeddingLoaderKind>();
template json::Kind<ModelDType> name_kind<ModelDType>();
template json::Kind<IsqOrganization> name_kind<IsqOrganization>();

}  // namespace velto_nimbrel_core::toml_selector
