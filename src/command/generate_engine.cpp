// The real image road: FLUX.1-schnell loaded by the engine's diffusion loader
// into an engine of its own. The loader is called directly (not through the
// diffusion model builder) because the T5 owner setting and the hub-cache
// folder reach it as values here, without changing the process environment.

#include "platform/base/error.hpp"
#include "src/command/prompt_enhancer_engine.hpp"
#include "velto-nimbrel-core/engine_handle.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"

namespace app_lib::command {

ImageBuilder engine_image_builder() {
    return [](const FluxBuild& build) -> std::shared_ptr<ImageModel> {
        namespace core = velto_nimbrel_core;
        core::DiffusionLoaderBuilder b;
        b.model_id = build.model_id;
        if (!build.t5_repo_owner.empty()) b.t5_repo_owner = build.t5_repo_owner;
        const auto loader = std::move(b).build(build.loader_kind);
        core::DiffusionLoadRequest request;
        request.token = build.token;
        request.silent = true;
        request.cache_dir = build.hub_cache;
        core::SharedPipeline pipeline = dynamic_cast<core::DiffusionLoader&>(*loader).load_from_hub(request);
        return engine_image_model(core::create_engine_instance(std::move(pipeline), core::DefaultSchedulerConfig{32}, {}));
    };
}

}  // namespace app_lib::command
