#pragma once
// The "model" table of a TOML model selection (and a speculative draft's
// "draft_model"): one of eleven kinds, told apart by the keys it holds.
//
//   json::Value table = toml_selector::toml_to_value(doc["model"].node());
//   TomlModelSelected m = toml_selector::select_toml_model(table);
//   if (auto* p = std::get_if<selected::Plain>(&m)) use(p->model_id, p->arch);

#include "platform/json/json.hpp"
#include "velto-nimbrel-core/toml_selector/vocabulary.hpp"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velto_nimbrel_core::toml_selector {

namespace selected {

struct Plain {
    std::string model_id;
    std::optional<NormalLoaderKind> arch;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::optional<IsqOrganization> organization;
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;  // ";"-separated
    std::optional<std::string> imatrix;
    std::optional<std::string> calibration_file;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
    std::optional<std::string> hf_cache_path;
};
struct XLora {
    std::optional<std::string> model_id;
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
    std::optional<NormalLoaderKind> arch;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
    std::optional<std::string> hf_cache_path;
};
struct Lora {
    std::optional<std::string> model_id;
    std::string adapter_model_ids;  // ";"-separated
    std::optional<NormalLoaderKind> arch;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
    std::optional<std::string> hf_cache_path;
};
struct GGUF {
    std::string tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;  // ";"-separated shards
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct XLoraGGUF {
    std::optional<std::string> tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct LoraGGUF {
    std::optional<std::string> tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;
    std::string adapters_model_id;
    std::string order;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct GGML {
    std::string tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;  // one file
    std::size_t gqa = 1;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct XLoraGGML {
    std::optional<std::string> tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
    std::size_t gqa = 1;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct LoraGGML {
    std::optional<std::string> tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;
    std::string adapters_model_id;
    std::string order;
    std::size_t gqa = 1;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};
struct MultimodalPlain {
    std::string model_id;
    std::optional<MultimodalLoaderKind> arch;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;
    std::optional<std::uint32_t> max_edge;
    std::optional<std::string> calibration_file;
    std::optional<std::string> imatrix;
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
    std::size_t max_num_images = 1;
    std::size_t max_image_length = 1024;
    std::optional<std::string> hf_cache_path;
    std::optional<IsqOrganization> organization;
};
struct Embedding {
    std::string model_id;
    std::optional<std::string> tokenizer_json;
    std::optional<EmbeddingLoaderKind> arch;
    ModelDType dtype = ModelDType::Auto;
    std::optional<std::string> topology;
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;
    std::optional<std::string> hf_cache_path;
};

// Object form only; keys another kind knows are skipped here (the
// selection rule decides whether that is allowed).
const json::Record<Plain>& json_description(const Plain*);
const json::Record<XLora>& json_description(const XLora*);
const json::Record<Lora>& json_description(const Lora*);
const json::Record<GGUF>& json_description(const GGUF*);
const json::Record<XLoraGGUF>& json_description(const XLoraGGUF*);
const json::Record<LoraGGUF>& json_description(const LoraGGUF*);
const json::Record<GGML>& json_description(const GGML*);
const json::Record<XLoraGGML>& json_description(const XLoraGGML*);
const json::Record<LoraGGML>& json_description(const LoraGGML*);
const json::Record<MultimodalPlain>& json_description(const MultimodalPlain*);
const json::Record<Embedding>& json_description(const Embedding*);

}  // namespace selected

// Alternatives in the order of `TomlModelKind`.
using TomlModelSelected =
    std::variant<selected::Plain, selected::XLora, selected::Lora, selected::GGUF, selected::XLoraGGUF,
                 selected::LoraGGUF, selected::GGML, selected::XLoraGGML, selected::LoraGGML,
                 selected::MultimodalPlain, selected::Embedding>;

// A TOML value as a buffered tree: integers from 0 up as unsigned, negative
// ones as signed, a date or time as a table of one internal key holding its
// text.
json::Value toml_to_value(const toml::node& node);

// The first kind, in `TomlModelKind` order, that reads the table without
// error and skips none of the adapter keys ("xlora_model_id", "order",
// "tgt_non_granular_index", "adapter_model_ids", "adapters_model_id"),
// "gqa", "quantized_model_id" or "quantized_filename" that the table holds. Throws json::Error "data did not match any
// variant of untagged enum TomlModelSelected"; the kinds' own errors are
// dropped.
TomlModelSelected select_toml_model(const json::Value& table);

}  // namespace velto_nimbrel_core::toml_selector
