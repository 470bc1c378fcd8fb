// The real enhancer road: the engine's text, multimodal and GGUF builders.

#include "platform/base/error.hpp"
#include "src/command/prompt_enhancer.hpp"

namespace app_lib::command {

EnhancerBuilder engine_enhancer_builder() {
    return [](const PresetBuild&) -> ModelHandle { base::fail("the model builders are missing"); };
}

}  // namespace app_lib::command
