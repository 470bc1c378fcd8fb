#pragma once
// The description of a loaded model that its engine keeps so that the model
// can be built again: the kind of loader and the settings that loader needs.

#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"

#include <optional>
#include <string>

namespace velto_nimbrel_core {

struct ModelSelection {
    enum class Kind : std::uint8_t { Plain, Multimodal, Gguf, Diffusion };
    Kind kind = Kind::Plain;
    std::string model_id;
    // GGUF: the file names joined with ";".
    std::optional<std::string> quantized_filenames;
    std::optional<std::string> tok_model_id;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> chat_template;
    std::optional<std::string> arch;   // the architecture's name; unset: read from the configuration
    std::string dtype = "auto";       // "auto", "bf16", "f16", "f32"
    device_map::DeviceMapChoice device_map = device_map::ManualDeviceMap{};
    std::optional<velto_nimbrel_quant::IsqType> in_situ_quant;
    bool paged_attention = false;
    std::optional<std::string> imatrix;
    std::optional<std::string> calibration_file;
    std::optional<std::string> matformer_config_path;
    std::optional<std::string> matformer_slice_name;
    // Loader settings kept without meaning of their own here.
    std::optional<std::string> write_uqff;
    std::optional<std::string> from_uqff;  // ";"-joined file list
    std::optional<std::string> hf_cache_path;
    std::optional<std::size_t> max_edge;
    std::optional<std::string> organization;
    std::optional<std::string> extra;
};

}  // namespace velto_nimbrel_core
