#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"

#include "platform/base/error.hpp"
#include "platform/base/strings.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tensor/torch_checkpoint.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

namespace velto_nimbrel_core::utils {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::utils::varbuilder_utils";
namespace fs = std::filesystem;
using velto_nimbrel_quant::ShardedWeights;

class TensorFileReader {
public:
    virtual ~TensorFileReader() = default;
    virtual std::vector<std::string> names() const = 0;
    virtual tensor::Tensor load(const std::string& name, const tensor::Device& device,
                                std::optional<tensor::DType> dtype) const = 0;
};

class SafetensorsFileReader final : public TensorFileReader {
public:
    explicit SafetensorsFileReader(const fs::path& path) : file_(path) {}
    std::vector<std::string> names() const override { return file_.names(); }
    tensor::Tensor load(const std::string& name, const tensor::Device& device,
                        std::optional<tensor::DType> dtype) const override {
        return velto_nimbrel_quant::convert_view(file_.view(name), device, dtype);
    }

private:
    tensor::MmapedSafetensors file_;
};

class PickleFileReader final : public TensorFileReader {
public:
    explicit PickleFileReader(const fs::path& path) : file_(path) {}
    std::vector<std::string> names() const override { return file_.names(); }
    // Converted like safetensors tensors, so both formats give the asked type.
    tensor::Tensor load(const std::string& name, const tensor::Device& device,
                        std::optional<tensor::DType> dtype) const override {
        auto t = file_.get(name);
        if (!t) throw base::Error("Could not load tensor " + name);
        tensor::Tensor out = *t;
        if (dtype && out.dtype() != *dtype) out = out.to_dtype(*dtype);
        return out.to_device(device);
    }

private:
    tensor::TorchCheckpoint file_;
};

std::unique_ptr<TensorFileReader> open_reader(const fs::path& path) {
    const std::string file = path.filename().string();
    const auto dot = file.rfind('.');
    if (file.empty() || file == ".." || dot == std::string::npos || dot == 0) throw base::Error("Expected extension");
    const std::string ext = file.substr(dot + 1);
    if (!base::utf8::is_valid(ext)) throw base::Error("Expected to convert");
    if (ext == "safetensors") return std::make_unique<SafetensorsFileReader>(path);
    if (ext == "pth" || ext == "pt" || ext == "bin") return std::make_unique<PickleFileReader>(path);
    throw base::Error(
        fmt::format("Unexpected extension `{}`, this should have been handled by `get_model_paths`.", ext));
}

std::string plain_key(const std::string& name) { return base::replace_all(name, "base_model.model.model", "model"); }

std::string adapter_key(const std::string& name, std::size_t adapter_index) {
    std::string key = plain_key(name);
    const auto at = key.find(".lora");
    if (at == std::string::npos) throw base::Error(fmt::format("tensor name `{}` should have substring `.lora`", key));
    const std::size_t pos = at + 7;
    const auto lead = [&](std::size_t p) { return (static_cast<unsigned char>(key[p]) & 0xC0) != 0x80; };
    if (pos > key.size() || (pos < key.size() && !lead(pos)))
        throw base::Error(fmt::format("tensor name `{}` has no adapter number position after `.lora`", key));
    key.insert(pos, "." + std::to_string(adapter_index + 1));
    return key;
}

tensor::Device choose_device(const WeightFileJob& job, const std::string& name) {
    if (!job.tensor_device_fn) return job.device;
    const TensorDeviceChoice choice = (*job.tensor_device_fn)(name);
    if (const auto* layer = std::get_if<TensorDeviceChoice::Layer>(&choice.value)) {
        if (layer->index < job.layer_devices.size() && job.layer_devices[layer->index])
            return *job.layer_devices[layer->index];
    }
    return job.device;
}

bool is_dummy(const DummyPatterns& patterns, const std::string& name) {
    if (!patterns) return false;
    return std::any_of(patterns->begin(), patterns->end(), [&](const auto& p) { return p.search(name); });
}

bool no_mmap_switch() {
    const char* value = std::getenv("NIMBREL_NO_MMAP");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::optional<std::string> weight_key(const NameKeyMapping& mapping, const std::string& name) {
    if (std::holds_alternative<NameKeyMapping::Plain>(mapping.value)) return plain_key(name);
    if (const auto* adapter = std::get_if<NameKeyMapping::XLoraAdapter>(&mapping.value)) {
        if (base::contains(name, "internal_xlora_classifier")) return std::nullopt;
        return adapter_key(name, adapter->adapter_index);
    }
    const auto& expert = std::get<NameKeyMapping::ExpertFilter>(mapping.value);
    if (expert.filter && !expert.filter(name)) return std::nullopt;
    return plain_key(name);
}

TensorMap load_weight_file_into_map(WeightFileJob job) {
    const auto reader = open_reader(job.path);
    std::vector<std::pair<std::string, std::string>> pairs;  // (load name, key)
    for (auto& name : reader->names())
        if (auto key = weight_key(job.mapping, name)) pairs.emplace_back(std::move(name), std::move(*key));
    TensorMap out;
    if (pairs.empty()) return out;
    with_progress_bar(std::move(pairs), job.silent)->for_each([&](const std::pair<std::string, std::string>& p) {
        if (is_dummy(job.dummy_tensor_patterns, p.first)) return;
        const tensor::Device device = choose_device(job, p.first);
        out.insert_or_assign(p.second, reader->load(p.first, device, job.dtype));
    });
    return out;
}

std::size_t weight_loading_threads(std::size_t files) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::min(files, cores);
}

ShardedWeights load_safetensors_on_thread(std::vector<fs::path> paths, std::vector<fs::path> adapter_paths,
                                          tensor::DType dtype, const tensor::Device& device,
                                          std::vector<std::optional<tensor::Device>> layer_devices, bool silent,
                                          DummyPatterns dummy_tensor_patterns,
                                          velto_nimbrel_quant::NamePredicate predicate,
                                          TensorDeviceFn tensor_device_fn) {
    if (adapter_paths.empty() && !no_mmap_switch()) {
        if (!silent) PV_INFO("Loading model using mmap strategy.");
        std::optional<std::vector<velto_nimbrel_quant::Pattern>> filters;
        if (dummy_tensor_patterns) filters = *dummy_tensor_patterns;
        return velto_nimbrel_quant::safetensors_mmap_load_b(paths, dtype, device, std::move(predicate),
                                                            std::move(filters));
    }

    std::vector<WeightFileJob> jobs;
    const auto add_job = [&](const fs::path& path, NameKeyMapping mapping) {
        jobs.push_back(WeightFileJob{path, layer_devices, tensor_device_fn, std::move(mapping), dummy_tensor_patterns,
                                     silent, device, dtype});
    };
    for (const auto& path : paths) add_job(path, NameKeyMapping{NameKeyMapping::ExpertFilter{predicate}});
    for (std::size_t i = 0; i < adapter_paths.size(); ++i)
        add_job(adapter_paths[i], NameKeyMapping{NameKeyMapping::XLoraAdapter{i}});

    // Each job's outcome: its map, or what it threw (errors and panics alike).
    std::vector<TensorMap> maps(jobs.size());
    std::vector<std::exception_ptr> failures(jobs.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
            try {
                maps[i] = load_weight_file_into_map(std::move(jobs[i]));
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t count = weight_loading_threads(jobs.size());
        for (std::size_t t = 0; t < count; ++t) threads.emplace_back(worker);
    }  // every thread has ended here

    std::map<std::string, tensor::Tensor, std::less<>> merged;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        if (failures[i]) std::rethrow_exception(failures[i]);
        for (auto& [key, t] : maps[i]) merged.insert_or_assign(key, std::move(t));
        maps[i].clear();
    }
    return ShardedWeights(std::make_unique<velto_nimbrel_quant::TensorMapProvider>(std::move(merged)), dtype, device);
}

std::vector<ShardedWeights> load_diffusion_weight_files(const std::vector<fs::path>& weight_paths,
                                                        const std::vector<bool>& force_cpu_flags, tensor::DType dtype,
                                                        const tensor::Device& device, bool silent) {
    std::vector<ShardedWeights> out;
    const std::size_t n = std::min(weight_paths.size(), force_cpu_flags.size());
    for (std::size_t i = 0; i < n; ++i) {
        const tensor::Device file_device = force_cpu_flags[i] ? tensor::Device::cpu() : device;
        out.push_back(load_safetensors_on_thread({weight_paths[i]}, {}, dtype, file_device, {std::nullopt}, silent,
                                                 nullptr, accept_all_names(), base_device_fn()));
    }
    return out;
}

TensorDeviceFn base_device_fn() {
    return std::make_shared<const std::function<TensorDeviceChoice(std::string)>>(
        [](std::string) { return TensorDeviceChoice{}; });
}

velto_nimbrel_quant::NamePredicate accept_all_names() {
    return [](std::string) { return true; };
}

}  // namespace velto_nimbrel_core::utils
