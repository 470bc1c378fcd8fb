// The model cache: list_supported_hf_models, list_local_hf_models,
// download_hf_model, delete_local_hf_model.

#include "src/command/groups.hpp"
#include "src/settings/settings.hpp"
#include "velto/hf_cache/hf_cache.hpp"

namespace app_lib::command {

namespace {

velto::hf_cache::RepoOwners repo_owners() {
    const auto s = settings::current();
    return {s->gguf_repo_owner, s->deepseek_gguf_repo_owner};
}

}  // namespace

void register_local_model_commands(CommandTable& table) {
    table.implement("list_local_hf_models", [](Call&) {
        return Reply::value(velto::hf_cache::to_json(velto::hf_cache::scan_hf_cache(repo_owners())));
    });
    table.implement("list_supported_hf_models", [](Call&) {
        return Reply::value(velto::hf_cache::to_json(velto::hf_cache::list_supported_models(repo_owners())));
    });
    table.implement("delete_local_hf_model", [](Call& call) {
        velto::hf_cache::delete_local_model(call.args.string("modelId"));  // a failure answers its text
        return Reply::null();
    });
    // Models are fetched by the generation and the prompt enhancer, never on request.
    table.implement("download_hf_model", [](Call& call) {
        return Reply::error_text("Model downloads are not supported on this platform (requested: " +
                                 call.args.string("modelId") + ").");
    });
}

}  // namespace app_lib::command
