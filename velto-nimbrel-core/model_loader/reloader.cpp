#include "velto-nimbrel-core/model_loader/reloader.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::model_loader {

SelectionReloader::SelectionReloader(velto_nimbrel_core::ModelSelection selection, ReloadLoadOptions options,
                                     LoaderFactory factory)
    : selection_(std::move(selection)), options_(std::move(options)), factory_(std::move(factory)) {}

void SelectionReloader::build_loader() {
    LoaderArgs args{selection_of_reload(selection_), options_.chat_template, options_.jinja_explicit,
                    options_.no_kv_cache};
    loader_ = factory_(std::move(args));
    if (!loader_) throw base::Error("the model selection gave no loader");
}

SharedPipeline SelectionReloader::load() {
    if (!loader_) base::panic("the reloader loads before its loader is built");
    if (!options_.dtype) throw base::Error("no element type was kept for the reload");
    // The load may plan the map and switch paged attention off; the kept options stay as given.
    device_map::DeviceMapChoice mapper = options_.mapper;
    std::optional<paged_attention::PagedCacheConfig> paged = options_.paged_attn_config;
    return loader_->load_from_hub(options_.revision, options_.token_source, *options_.dtype, options_.device,
                                  options_.silent, mapper, options_.in_situ_quant, paged);
}

std::function<std::unique_ptr<ModelReloader>()> selection_reloader(velto_nimbrel_core::ModelSelection selection,
                                                                   ReloadLoadOptions options, LoaderFactory factory) {
    return [selection = std::move(selection), options = std::move(options), factory = std::move(factory)] {
        return std::make_unique<SelectionReloader>(selection, options, factory);
    };
}

}  // namespace velto_nimbrel_core::model_loader
