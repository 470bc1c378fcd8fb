// The real image road: FLUX.1-schnell loaded by the diffusion model builder
// into an engine of its own. The T5 owner setting and the hub-cache folder
// reach the builder as values, without changing the process environment.

#include "src/command/prompt_enhancer_engine.hpp"
#include "velto-nimbrel/diffusion_model_builder.hpp"

namespace app_lib::command {

ImageBuilder engine_image_builder() {
    return [](const FluxBuild& build) -> std::shared_ptr<ImageModel> {
        namespace vn = velto_nimbrel;
        vn::DiffusionModelBuilder b(build.model_id, build.loader_kind);
        b.token_source = vn::TokenSource{vn::TokenSource::Literal{build.token}};
        if (!build.t5_repo_owner.empty()) b.t5_repo_owner = build.t5_repo_owner;
        b.hub_cache = build.hub_cache;
        return engine_image_model(std::move(b).build());
    };
}

}  // namespace app_lib::command
