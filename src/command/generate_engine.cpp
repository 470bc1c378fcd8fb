// The real image road: FLUX.1-schnell built by the engine's diffusion loader.

#include "platform/base/error.hpp"
#include "src/command/generate.hpp"

namespace app_lib::command {

ImageBuilder engine_image_builder() {
    return [](const FluxBuild&) -> std::shared_ptr<ImageModel> { base::fail("the diffusion model builder is missing"); };
}

}  // namespace app_lib::command
