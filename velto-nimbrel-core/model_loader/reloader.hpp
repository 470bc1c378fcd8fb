#pragma once
// The engine handle's model reloader over a model selection: each attempt
// turns the kept selection into a loader (`loader_from_model_selection`) and
// loads it from the hub with the kept load options.
//
//   ReloadConfig c;
//   c.reloader = selection_reloader(selection, options);
//   handle->unloaded_models.write()->emplace(id, c);

#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/model_loader/model_loader.hpp"
#include "velto-nimbrel-core/model_selection.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel_core::model_loader {

struct ReloadLoadOptions {
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;
    bool no_kv_cache = false;
    std::optional<std::string> revision;
    utils::TokenSource token_source;
    std::shared_ptr<const DtypeRequest> dtype;  // required
    tensor::Device device = tensor::Device::cpu();
    bool silent = false;
    device_map::DeviceMapChoice mapper = device_map::ManualDeviceMap{};
    std::optional<velto_nimbrel_quant::IsqType> in_situ_quant;
    std::optional<paged_attention::PagedCacheConfig> paged_attn_config;
};

using LoaderFactory = std::function<std::unique_ptr<Loader>(LoaderArgs)>;

class SelectionReloader final : public ModelReloader {
public:
    SelectionReloader(velto_nimbrel_core::ModelSelection selection, ReloadLoadOptions options, LoaderFactory factory);
    void build_loader() override;
    SharedPipeline load() override;

private:
    velto_nimbrel_core::ModelSelection selection_;
    ReloadLoadOptions options_;
    LoaderFactory factory_;
    std::unique_ptr<Loader> loader_;
};

// A fresh reloader per attempt; `factory` defaults to `loader_from_model_selection`.
std::function<std::unique_ptr<ModelReloader>()> selection_reloader(velto_nimbrel_core::ModelSelection selection,
                                                                   ReloadLoadOptions options,
                                                                   LoaderFactory factory = loader_from_model_selection);

}  // namespace velto_nimbrel_core::model_loader
