#pragma once
// A model selection (which kind of model, its ids, files and options) turned
// into the loader that later resolves its files and builds its pipeline.
//
//   model_loader::LoaderArgs args{.model = model_loader::GgufSelection{...}};
//   std::unique_ptr<Loader> loader = model_loader::loader_from_model_selection(std::move(args));
//   SharedPipeline p = loader->load_from_hub(std::nullopt, token, dtype, cpu, true, map, std::nullopt, paged);

#include "velto-nimbrel-core/model_selection.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::model_loader {

// The size hints of a selection; they travel with it and are not read here.
struct SizeHints {
    std::string dtype = "auto";
    std::size_t max_seq_len = 4096;
    std::size_t max_batch_size = 1;
};

// The fields the normal settings are filled from.
struct NormalFields {
    std::optional<std::string> topology;
    std::optional<std::filesystem::path> write_uqff;
    std::optional<std::string> from_uqff;  // ";"-separated
    std::optional<std::filesystem::path> imatrix;
    std::optional<std::filesystem::path> calibration_file;
    std::optional<std::filesystem::path> hf_cache_path;
    std::optional<std::filesystem::path> matformer_config_path;
    std::optional<std::string> matformer_slice_name;
    std::string organization = "default";  // or "moqe"
};

struct TomlSelection {
    std::string file;
};
struct AutoSelection {
    std::string model_id;
    std::optional<std::string> tokenizer_json;
    NormalFields normal;
    std::optional<std::size_t> max_edge;
    SizeHints hints;
    std::size_t max_num_images = 1;
    std::size_t max_image_length = 1024;
};
struct PlainSelection {
    std::string model_id;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> arch;  // a text architecture name; absent: detected
    NormalFields normal;
    SizeHints hints;
};
struct XLoraSelection {
    std::optional<std::string> model_id;
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> arch;
    NormalFields normal;  // imatrix, calibration and Matformer fields unused
    SizeHints hints;
};
struct LoraSelection {
    std::optional<std::string> model_id;
    std::string adapter_model_ids;  // ";"-separated
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> arch;
    NormalFields normal;
    SizeHints hints;
};
struct GgufSelection {
    std::optional<std::string> tok_model_id;
    std::string quantized_model_id;
    std::string quantized_filename;  // ";"-separated shards
    std::optional<std::string> topology;
    SizeHints hints;
};
struct XLoraGgufSelection : GgufSelection {
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
};
struct LoraGgufSelection : GgufSelection {
    std::string adapters_model_id;
    std::string order;
};
struct GgmlSelection {
    std::string tok_model_id;
    std::optional<std::string> tokenizer_json;
    std::string quantized_model_id;
    std::string quantized_filename;  // one file, never split
    std::size_t gqa = 1;
    std::optional<std::string> topology;
    SizeHints hints;
};
struct XLoraGgmlSelection : GgmlSelection {
    std::string xlora_model_id;
    std::string order;
    std::optional<std::size_t> tgt_non_granular_index;
};
struct LoraGgmlSelection : GgmlSelection {
    std::string adapters_model_id;
    std::string order;
};
struct MultimodalPlainSelection : PlainSelection {
    std::optional<std::size_t> max_edge;
    std::size_t max_num_images = 1;
    std::size_t max_image_length = 1024;
};
struct DiffusionPlainSelection {
    std::string model_id;
    std::uint8_t arch = 0;
};
struct SpeechSelection {
    std::string model_id;
    std::optional<std::string> dac_model_id;
};
struct MultiModelSelection {};
struct EmbeddingSelection {
    std::string model_id;
    std::optional<std::string> tokenizer_json;
    std::optional<std::uint8_t> arch;  // an embedding loader kind; absent: detected
    std::optional<std::string> topology;
    std::optional<std::filesystem::path> write_uqff;
    std::optional<std::string> from_uqff;
    std::optional<std::filesystem::path> hf_cache_path;
    std::string dtype = "auto";
};

using ModelSelection =
    std::variant<TomlSelection, AutoSelection, PlainSelection, XLoraSelection, LoraSelection, GgufSelection,
                 XLoraGgufSelection, LoraGgufSelection, GgmlSelection, XLoraGgmlSelection, LoraGgmlSelection,
                 MultimodalPlainSelection, DiffusionPlainSelection, SpeechSelection, MultiModelSelection,
                 EmbeddingSelection>;

struct LoaderArgs {
    ModelSelection model;
    std::optional<std::string> chat_template = std::nullopt;
    std::optional<std::string> jinja_explicit = std::nullopt;
    bool no_kv_cache = false;
};

// Every ";"-separated piece in order, empty pieces included.
std::vector<std::filesystem::path> split_path_list(std::string text);
std::vector<std::string> split_name_list(const std::string& text);

// Throws base::Error: unreadable ordering or selector files, topology
// errors, the builders' refusals, and the kinds this build cannot load.
std::unique_ptr<Loader> loader_from_model_selection(LoaderArgs args);

// The selection the engine handle keeps for a reload, as a full selection.
ModelSelection selection_of_reload(const velto_nimbrel_core::ModelSelection& reload);

}  // namespace velto_nimbrel_core::model_loader
