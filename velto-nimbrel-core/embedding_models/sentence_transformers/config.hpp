#pragma once
// The module chain of a sentence-transformers embedding model: modules.json and
// the configurations of its Pooling and Dense modules.

#include "platform/json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::embedding_models::sentence_transformers {

// The config.json of a sentence_transformers.models.Pooling module.
struct Pooling {
    std::uint64_t word_embedding_dimension = 0;
    bool pooling_mode_cls_token = false;
    bool pooling_mode_mean_tokens = false;
    bool pooling_mode_max_tokens = false;
    bool pooling_mode_mean_sqrt_len_tokens = false;
    bool pooling_mode_weightedmean_tokens = false;
    bool pooling_mode_lasttoken = false;
    bool include_prompt = false;
};
const json::Record<Pooling>& json_description(const Pooling*);

// The activation of a Dense module: the identity only.
enum class DenseActivation : std::uint8_t { Identity };
const json::Enum<DenseActivation>& json_description(const DenseActivation*);

// The config.json of a sentence_transformers.models.Dense module; its weights
// are "linear.weight" (out_features rows) and, when bias is true, "linear.bias"
// in the module's model.safetensors.
struct Dense {
    std::uint64_t in_features = 0;
    std::uint64_t out_features = 0;
    bool bias = false;
    DenseActivation activation_function{};
};
const json::Record<Dense>& json_description(const Dense*);

// The kind of a module, read from its class name (the last dotted part, in any
// letter case).
enum class EmbeddingModuleType : std::uint8_t { Transformer, Pooling, Dense, Normalize };
const json::Enum<EmbeddingModuleType>& json_description(const EmbeddingModuleType*);

// One entry of modules.json.
struct EmbeddingModule {
    std::string path;
    EmbeddingModuleType type{};
};
const json::Record<EmbeddingModule>& json_description(const EmbeddingModule*);

// The kind of a module type string: "a sentence-transformers module type string".
json::Kind<EmbeddingModuleType> embedding_module_type_kind();

// The entries of modules.json, in file order (a JSON array of them).
std::vector<EmbeddingModule> read_modules(std::string_view modules_json_text);

}  // namespace velto_nimbrel_core::embedding_models::sentence_transformers
