#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"

#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"

namespace velto_nimbrel_core::pipeline::gguf {

namespace {

utils::TensorDeviceFn load_device_always() {
    return std::make_shared<const std::function<utils::TensorDeviceChoice(std::string)>>(
        [](std::string) { return utils::TensorDeviceChoice{}; });
}

}  // namespace

AdapterParams load_quantized_adapter_builders(const normal::LocalModelPaths& paths, const tensor::Device& device,
                                              bool silent, bool is_xlora) {
    const normal::AdapterPaths& a = paths.adapter_paths;
    if (a.kind != normal::AdapterPaths::Kind::XLora) base::panic("not yet implemented");
    if (!a.adapter_configs) throw base::Error("The adapter files carry no adapter configurations");
    if (!a.xlora_order) throw base::Error("The adapter files carry no adapter ordering");
    if (!a.adapter_safetensors) throw base::Error("The adapter files carry no adapter weight files");
    if (is_xlora && !a.classifier_path) throw base::Error("The X-LoRA adapter files carry no classifier");

    std::optional<std::map<std::string, std::pair<velto_nimbrel_quant::ShardedWeights, lora::LoraConfig>>> preload;
    if (a.lora_preload_adapter_info) {
        auto& out = preload.emplace();
        for (const auto& [name, file] : *a.lora_preload_adapter_info) {
            utils::WeightFileJob job;
            job.path = file.first;
            job.layer_devices = {std::nullopt};
            job.tensor_device_fn = load_device_always();
            job.silent = silent;
            job.device = device;
            job.dtype = tensor::DType::F32;
            utils::TensorMap map = utils::load_weight_file_into_map(std::move(job));
            std::map<std::string, tensor::Tensor, std::less<>> ordered(map.begin(), map.end());
            velto_nimbrel_quant::ShardedWeights weights(
                std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::move(ordered)), tensor::DType::F32, device);
            out.insert_or_assign(name, std::pair{std::move(weights), file.second});
        }
    }

    std::vector<std::filesystem::path> classifier;
    if (is_xlora) classifier.push_back(*a.classifier_path);
    std::vector<std::filesystem::path> adapters;
    for (const auto& [name, path] : *a.adapter_safetensors) adapters.push_back(path);
    velto_nimbrel_quant::ShardedWeights weights = utils::load_safetensors_on_thread(
        std::move(classifier), std::move(adapters), tensor::DType::F32, device, {std::nullopt}, silent, nullptr,
        utils::accept_all_names(), load_device_always());

    AdapterParams out{&*a.adapter_configs, std::move(weights), &*a.xlora_order, a.xlora_config, std::move(preload)};
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::gguf
