#pragma once
// Requests to a running engine, as the enhancer and the image run send them.

#include "src/command/generate.hpp"
#include "src/command/prompt_enhancer.hpp"

#include <memory>

namespace velto_nimbrel_core {
class EngineHandle;
}

namespace app_lib::command {

// The model behind `handle` answers chat requests; dropping it ends the engine.
ModelHandle engine_chat_model(std::shared_ptr<velto_nimbrel_core::EngineHandle> handle);
std::shared_ptr<ImageModel> engine_image_model(std::shared_ptr<velto_nimbrel_core::EngineHandle> handle);

}  // namespace app_lib::command
