#pragma once
// The quantisation interface every model type answers: its quantisable
// layers (by position), importance tracking, residual tensors, and the two
// generic operations written once for all of them: `quantize` (in-situ
// quantisation in place, optionally saved as UQFF artefacts) and
// `load_from_artifacts` (placeholders filled from such artefacts).
//
//   model.quantize({.dtype = IsqType::Q4K, .device = Device::cpu(), .organization = IsqOrganization::Default});
//   model.load_from_artifacts(Device::cpu(), nullptr, false, {"out/model-0.uqff"});
//
// Positions (0-based places in `quantizable_layers`) are the one key that ties
// a layer to its importance vector, importance-matrix name and UQFF record.

#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/quant_method.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tokenizers {
class Tokenizer;
}
namespace velto_nimbrel_core::topology {
struct Topology;
}

namespace velto_nimbrel_core::pipeline::isq {

using velto_nimbrel_quant::IsqType;
using velto_nimbrel_quant::QuantMethodHandle;

// One entry of a layer list: the model's slot holding the layer's handle
// (the driver may call it or store a new handle there) and the decoder layer
// it belongs to, if any.
struct QuantizableLayer {
    QuantMethodHandle* slot = nullptr;
    std::optional<std::size_t> layer;
};

struct QuantizableLayers {
    std::vector<QuantizableLayer> layers;
    const DeviceMapper* mapper = nullptr;
};

// Importance vector per position; an absent vector means no data.
using ImatrixData = std::map<std::uint64_t, std::optional<std::vector<float>>>;

// All quantisable layers, or only mixture-of-experts experts.
enum class IsqOrganization : std::uint8_t { Default, Moqe };

// Where a run's importance data comes from.
struct ImatrixSource {
    // An ".imatrix" (GGUF convention) or ".cimatrix" file.
    struct File {
        std::filesystem::path path;
    };
    // The statistics the model gathered since tracking started.
    struct Collected {};
    std::variant<File, Collected> value;
};

// One sentence-transformers module of an embedding model.
struct EmbeddingModulePaths {
    enum class Kind : std::uint8_t { Transformer, Pooling, Dense, Normalize };
    Kind kind = Kind::Transformer;
    std::string path;  // folder relative to the model folder; may be empty
    std::optional<std::filesystem::path> config;  // Pooling and Dense
    std::optional<std::filesystem::path> model;   // Dense
};

// The model files written beside a UQFF set.
struct UqffCompanionFiles {
    std::string config;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
    std::optional<std::filesystem::path> chat_template;
    std::optional<std::filesystem::path> generation_config;
    std::optional<std::filesystem::path> processor_config;
    std::optional<std::filesystem::path> preprocessor_config;
    std::optional<std::string> modules_manifest;
    std::optional<std::vector<EmbeddingModulePaths>> modules;
};

using ResidualTensors = std::vector<std::pair<std::string, tensor::Tensor>>;

// The settings of one `quantize` run.
struct QuantizeRequest {
    std::optional<IsqType> dtype;  // none: layers get no target unless the topology names one
    tensor::Device device = tensor::Device::cpu();
    const topology::Topology* topology = nullptr;
    bool silent = false;  // the bars exist but do not advance
    std::optional<ImatrixSource> imatrix;
    IsqOrganization organization = IsqOrganization::Default;
    bool apply_quantization = true;
    std::optional<std::filesystem::path> write_uqff;
    UqffCompanionFiles companion_files;
    std::shared_ptr<utils::ProgressGroup> progress;
};

class QuantizableModel {
public:
    virtual ~QuantizableModel() = default;

    // The same entries in the same order on every call.
    virtual QuantizableLayers quantizable_layers() = 0;
    // Begins statistics on every listed layer; the first failure is returned
    // and the layers before it keep tracking.
    virtual void start_imatrix_tracking();
    // Each listed layer's importance vector under its position; ends tracking.
    virtual ImatrixData collect_imatrix_data();
    virtual QuantizableLayers quantizable_layers_experts_only() { return quantizable_layers(); }
    virtual void start_imatrix_tracking_experts_only();
    virtual ImatrixData collect_imatrix_data_experts_only();
    // One optional GGUF-convention tensor name per position; refused by default.
    virtual std::vector<std::optional<std::string>> imatrix_layer_names() const;
    // The weights no listed layer covers, under their checkpoint names.
    virtual ResidualTensors residual_tensors() const = 0;
    virtual std::optional<ResidualTensors> residual_tensors_experts_only() const { return std::nullopt; }

    // Quantises the listed layers in place, then writes the UQFF set when
    // `write_uqff` is given.
    virtual void quantize(QuantizeRequest request);
    // Replaces every placeholder with the layer its record holds.
    virtual void load_from_artifacts(const tensor::Device& device, const topology::Topology* topology, bool silent,
                                     const std::vector<std::filesystem::path>& artifacts);
};

// The default steps over a given list, for model types that track a list of
// their own.
void start_tracking(const QuantizableLayers& layers);
ImatrixData collect_tracked(const QuantizableLayers& layers);

}  // namespace velto_nimbrel_core::pipeline::isq
