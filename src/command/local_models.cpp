// The model cache: list_supported_hf_models, list_local_hf_models,
// download_hf_model, delete_local_hf_model. Until their bodies are plugged in
// here (one `table.implement(name, body)` line each), the others answer
// "<name> is not available yet".

#include "src/command/groups.hpp"

namespace app_lib::command {

void register_local_model_commands(CommandTable& table) {
    // Models are fetched by the generation and the prompt enhancer, never on request.
    table.implement("download_hf_model", [](Call& call) {
        return Reply::error_text("Model downloads are not supported on this platform (requested: " +
                                 call.args.string("modelId") + ").");
    });
}

}  // namespace app_lib::command
