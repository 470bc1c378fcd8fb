#pragma once
// A model's weight files (safetensors shards or PyTorch checkpoints, then
// X-LoRA adapter files) read into one ShardedWeights reader.
//
//     ShardedWeights vb = load_safetensors_on_thread(paths, {}, DType::F32, Device::cpu(),
//                                                     {}, false, std::nullopt, accept_all, base_device);

#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::utils {

struct TensorDeviceChoice {
    struct Base {};
    struct Layer {
        std::size_t index = 0;
    };
    std::variant<Base, Layer> value = Base{};
};

using TensorDeviceFn = std::shared_ptr<const std::function<TensorDeviceChoice(std::string)>>;
using DummyPatterns = std::shared_ptr<const std::vector<velto_nimbrel_quant::Pattern>>;
using TensorMap = std::unordered_map<std::string, tensor::Tensor>;

// How a file's stored names are filtered and keyed.
struct NameKeyMapping {
    // Every "base_model.model.model" becomes "model".
    struct Plain {};
    // Classifier tensors dropped; ".<adapter_index + 1>" inserted after ".lora" and two bytes.
    struct XLoraAdapter {
        std::size_t adapter_index = 0;
    };
    // Names the filter rejects dropped; keyed as Plain.
    struct ExpertFilter {
        velto_nimbrel_quant::NamePredicate filter;
    };
    std::variant<Plain, XLoraAdapter, ExpertFilter> value = Plain{};
};

struct WeightFileJob {
    std::filesystem::path path;
    std::vector<std::optional<tensor::Device>> layer_devices;
    TensorDeviceFn tensor_device_fn;
    NameKeyMapping mapping;
    DummyPatterns dummy_tensor_patterns;
    bool silent = false;
    tensor::Device device = tensor::Device::cpu();
    std::optional<tensor::DType> dtype;
};

// The keys of one stored name, or nothing when the mapping drops it.
std::optional<std::string> weight_key(const NameKeyMapping& mapping, const std::string& name);

// One file read into memory on the calling thread.
TensorMap load_weight_file_into_map(WeightFileJob job);

// Memory-mapped unless NIMBREL_NO_MMAP is exactly "1" or adapter files are
// given; then every file is read into memory on a bounded set of threads, all
// of which have ended before the first failure in file order is raised.
velto_nimbrel_quant::ShardedWeights load_safetensors_on_thread(
    std::vector<std::filesystem::path> paths, std::vector<std::filesystem::path> adapter_paths, tensor::DType dtype,
    const tensor::Device& device, std::vector<std::optional<tensor::Device>> layer_devices, bool silent,
    DummyPatterns dummy_tensor_patterns, velto_nimbrel_quant::NamePredicate predicate,
    TensorDeviceFn tensor_device_fn);

// One reader per file, the file on the processor where its flag is set; the
// first failure stops the walk.
std::vector<velto_nimbrel_quant::ShardedWeights> load_diffusion_weight_files(
    const std::vector<std::filesystem::path>& weight_paths, const std::vector<bool>& force_cpu_flags,
    tensor::DType dtype, const tensor::Device& device, bool silent);

// A chooser that answers Base for every name.
TensorDeviceFn base_device_fn();
// A predicate that accepts every name.
velto_nimbrel_quant::NamePredicate accept_all_names();

// Threads a threaded load uses for `files` files.
std::size_t weight_loading_threads(std::size_t files);

}  // namespace velto_nimbrel_core::utils
