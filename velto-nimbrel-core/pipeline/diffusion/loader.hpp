#pragma once
// The loader of the diffusion (FLUX) model, made from what the caller
// collected:
//
//     DiffusionLoaderBuilder b;
//     b.model_id = "black-forest-labs/FLUX.1-schnell";
//     std::unique_ptr<Loader> loader = std::move(b).build(0);

#include "velto-nimbrel-core/pipeline/loader.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core {

// What depends on the diffusion architecture: its files and which of them
// stay in processor memory. FLUX is the only one.
class DiffusionArchLoader {
public:
    virtual ~DiffusionArchLoader() = default;
    // Configuration files of the repository: the transformer's, then the autoencoder's.
    virtual std::vector<std::string> config_files() const = 0;
    // One flag per weight file (transformer, autoencoder): its weights stay on the processor.
    virtual std::vector<bool> component_list() const = 0;
};

// FLUX; a non-zero loader kind keeps the transformer's weights on the processor.
class FluxArchLoader final : public DiffusionArchLoader {
public:
    explicit FluxArchLoader(std::uint8_t kind) : weights_on_processor_(kind != 0) {}
    bool weights_on_processor() const { return weights_on_processor_; }
    std::vector<std::string> config_files() const override;
    std::vector<bool> component_list() const override;

private:
    bool weights_on_processor_;
};

class DiffusionLoader final : public Loader {
public:
    DiffusionLoader(std::string model_id, ModelKind kind, std::unique_ptr<DiffusionArchLoader> arch)
        : model_id_(std::move(model_id)), kind_(std::move(kind)), arch_(std::move(arch)) {}
    std::string model_id() const override { return model_id_; }
    ModelKind model_kind() const override { return kind_; }
    const DiffusionArchLoader& arch_loader() const { return *arch_; }

private:
    std::string model_id_;
    ModelKind kind_;
    std::unique_ptr<DiffusionArchLoader> arch_;
};

struct DiffusionLoaderBuilder {
    // Hub model id or local path; every caller sets it.
    std::optional<std::string> model_id;
    ModelKind kind;

    // `loader_kind` is the diffusion loader kind (0 or 1). Panics without a model id.
    std::unique_ptr<Loader> build(std::uint8_t loader_kind) &&;
};

}  // namespace velto_nimbrel_core
