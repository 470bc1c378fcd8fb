#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core {

std::vector<std::string> FluxArchLoader::config_files() const { return {"transformer/config.json", "vae/config.json"}; }

std::vector<bool> FluxArchLoader::component_list() const { return {weights_on_processor_, false}; }

std::unique_ptr<Loader> DiffusionLoaderBuilder::build(std::uint8_t loader_kind) && {
    auto arch = std::make_unique<FluxArchLoader>(loader_kind);
    if (!model_id) base::panic("called `Option::unwrap()` on a `None` value");
    return std::make_unique<DiffusionLoader>(std::move(*model_id), std::move(kind), std::move(arch));
}

}  // namespace velto_nimbrel_core
