#pragma once
// The steps of a multimodal load that stand on their own: the automatic
// mapping's parameters, the UQFF weight pack factor, the in-situ
// quantisation route, the importance-statistics pass over a calibration
// text and the readers of the small configuration files.

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "velto-nimbrel-core/device_map/auto_params.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/model.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"
#include "velto-nimbrel-core/vision_models/preprocessor_config.hpp"
#include "velto-nimbrel-core/vision_models/processor_config.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {
class Tokenizer;
}
namespace velto_nimbrel_core::pipeline::chat_template {
struct ChatTemplate;
}

namespace velto_nimbrel_core::pipeline::multimodal {

// Text parameters become multimodal ones with one 1024 x 1024 image.
device_map::AutoDeviceMapParams as_multimodal_params(const device_map::AutoDeviceMapParams& params);

// The mean (rounded down) of the pack factors of every layer record in the
// artefacts. Throws base::Error for no tensors, a record under 5 bytes, an
// unknown kind tag or a file that cannot be opened.
std::size_t uqff_pack_factor(const std::vector<std::filesystem::path>& artifacts, tensor::DType dtype);

struct IsqRouteInputs {
    std::optional<velto_nimbrel_quant::IsqType> in_situ_quant;
    bool imatrix = false;
    bool calibration_file = false;
    bool from_uqff = false;
    // Some topology layer names a device or a type.
    bool layer_settings = false;
    std::vector<velto_nimbrel_quant::ImmediateIsqOverride> overrides;
};

struct IsqRoute {
    // Immediate settings are installed for the load, with this type (none
    // when only topology patterns name types).
    bool immediate = false;
    std::optional<velto_nimbrel_quant::IsqType> immediate_type;
    // Quantised (or filled from UQFF) after the model is built.
    bool loading_isq = false;
    // The weights are read onto the processor.
    bool load_on_cpu = false;
    // The refusal, raised once the immediate settings are installed.
    std::optional<std::string> error;
};

// With a calibration text, the requested type is applied after the
// statistics are collected (with them as the importance source).
IsqRoute plan_isq_route(const IsqRouteInputs& inputs);

// Removes the loading thread's immediate-ISQ settings on every way out.
struct LoadScopedIsqSettings {
    LoadScopedIsqSettings() = default;
    LoadScopedIsqSettings(const LoadScopedIsqSettings&) = delete;
    LoadScopedIsqSettings& operator=(const LoadScopedIsqSettings&) = delete;
    ~LoadScopedIsqSettings();
};

// Empties every layer of a normal, full or hybrid cache.
void empty_model_cache(kv_cache::ModelCache& cache);

// Runs the calibration text through the model in chunks of 1024 token ids
// (each led by the template's BOS token when known), text only, so that the
// quantisable layers collect importance statistics; the KV cache is emptied
// after every chunk. Throws base::Error.
void collect_imatrix(MultimodalModel& model, const std::filesystem::path& file, const tokenizers::Tokenizer& tokenizer,
                     const chat_template::ChatTemplate& chat, IsqOrganization organization,
                     const tensor::Device& device);

// Throws base::Error naming the file or the field.
vision_models::ProcessorConfig read_processor_config(std::string_view text);
utils::GenerationConfig read_generation_config(const std::filesystem::path& path);
vision_models::PreProcessorConfig read_preprocessor_config(const std::filesystem::path& path);

}  // namespace velto_nimbrel_core::pipeline::multimodal
