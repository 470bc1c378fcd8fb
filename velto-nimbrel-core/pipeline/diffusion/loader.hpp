#pragma once
// The loader of the diffusion (FLUX) model, made from what the caller
// collected:
//
//     DiffusionLoaderBuilder b;
//     b.model_id = "black-forest-labs/FLUX.1-schnell";
//     std::unique_ptr<Loader> loader = std::move(b).build(0);

#include "velto-nimbrel-core/diffusion_models/flux/stepper.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"

#include "platform/hub/api.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::utils {
class ProgressGroup;
}

namespace velto_nimbrel_core {

// A model's files: the folder `model_id` names when it exists, else the hub
// repository of that id (fetched into the hub cache).
class ModelRepoFiles {
public:
    ModelRepoFiles(std::string model_id, std::optional<hub::ApiRepo> repo);
    // Entry names of the folder, or the repository's file names.
    std::vector<std::string> list() const;
    std::filesystem::path get(std::string_view name) const;

private:
    std::string model_id_;
    std::optional<hub::ApiRepo> repo_;
};

// What a load needs besides the files.
struct DiffusionLoadSettings {
    tensor::DType dtype = tensor::DType::BF16;
    tensor::Device device = tensor::Device::cpu();  // the requested (real) device
    bool silent = false;
    hub::Api hub;
    std::string t5_repo_owner;
    std::shared_ptr<const DeviceMapper> mapper;  // keeps everything on `device`
    bool loading_isq = false;
    std::shared_ptr<utils::ProgressGroup> progress;  // hidden during a silent load
};

// What depends on the diffusion architecture: its files, which of them stay
// in processor memory, and building the model. FLUX is the only one.
class DiffusionArchLoader {
public:
    virtual ~DiffusionArchLoader() = default;
    // Weight files: the transformer's, then the autoencoder's.
    virtual std::vector<std::filesystem::path> weight_files(const ModelRepoFiles& repo) const = 0;
    // Configuration files of the repository: the transformer's, then the autoencoder's.
    virtual std::vector<std::string> config_files() const = 0;
    // One flag per weight file (transformer, autoencoder): its weights stay on the processor.
    virtual std::vector<bool> component_list() const = 0;
    // From the configuration texts and weight readers, in the order above.
    virtual std::unique_ptr<diffusion_models::DiffusionModel> load_model(
        std::vector<std::string> config_texts, std::vector<velto_nimbrel_quant::ShardedWeights> weights,
        const DiffusionLoadSettings& settings) const = 0;
};

// FLUX; a non-zero loader kind keeps the transformer's weights on the processor.
class FluxArchLoader final : public DiffusionArchLoader {
public:
    explicit FluxArchLoader(std::uint8_t kind) : weights_on_processor_(kind != 0) {}
    bool weights_on_processor() const { return weights_on_processor_; }
    std::vector<std::filesystem::path> weight_files(const ModelRepoFiles& repo) const override;
    std::vector<std::string> config_files() const override;
    std::vector<bool> component_list() const override;
    std::unique_ptr<diffusion_models::DiffusionModel> load_model(
        std::vector<std::string> config_texts, std::vector<velto_nimbrel_quant::ShardedWeights> weights,
        const DiffusionLoadSettings& settings) const override;

private:
    bool weights_on_processor_;
};

struct DiffusionModelPaths {
    std::vector<std::filesystem::path> config_filenames;
    std::vector<std::filesystem::path> filenames;
};

// What the caller asks of one load.
struct DiffusionLoadRequest {
    std::optional<std::string> revision{};  // "main" when absent
    std::optional<std::string> token{};     // anonymous when absent
    std::optional<tensor::DType> dtype{};   // automatic (BF16) when absent
    tensor::Device device = tensor::Device::cpu();
    bool silent = false;
    bool explicit_device_map = false;
    bool in_situ_quantization = false;
    bool paged_attention = false;
    std::optional<std::filesystem::path> cache_dir;  // the default hub cache when absent
    std::optional<std::string> endpoint;             // HF_ENDPOINT or the public hub when absent
};

class DiffusionLoader final : public Loader {
public:
    DiffusionLoader(std::string model_id, ModelKind kind, std::unique_ptr<DiffusionArchLoader> arch,
                    std::optional<std::string> t5_repo_owner = std::nullopt)
        : model_id_(std::move(model_id)), kind_(std::move(kind)), arch_(std::move(arch)),
          t5_repo_owner_(std::move(t5_repo_owner)) {}
    std::string model_id() const override { return model_id_; }
    ModelKind model_kind() const override { return kind_; }
    const DiffusionArchLoader& arch_loader() const { return *arch_; }

    // Finds the files (local folder or hub cache, downloading what is missing),
    // then loads them.
    SharedPipeline load_from_hub(const DiffusionLoadRequest& request) const;
    SharedPipeline load_from_paths(const DiffusionModelPaths& paths, const DiffusionLoadRequest& request) const;

private:
    hub::Api hub_client(const DiffusionLoadRequest& request) const;

    std::string model_id_;
    ModelKind kind_;
    std::unique_ptr<DiffusionArchLoader> arch_;
    std::optional<std::string> t5_repo_owner_;
};

struct DiffusionLoaderBuilder {
    // Hub model id or local path; every caller sets it.
    std::optional<std::string> model_id;
    ModelKind kind;
    // Owner of the T5 encoder and tokenizer repositories; the T5_REPO_OWNER
    // environment setting when absent.
    std::optional<std::string> t5_repo_owner;

    // `loader_kind` is the diffusion loader kind (0 or 1). Panics without a model id.
    std::unique_ptr<Loader> build(std::uint8_t loader_kind) &&;
};

}  // namespace velto_nimbrel_core
