// The embedded front end in the shell's real window, with the application's
// commands stood in by canned answers: PV_FRONT_ANSWERS names a JSON file
// {"command": answer, "other": {"error": value}}; commands it does not name
// get the shell's own "not handled" error.
//
//     front_window_app [--automation]

#include "platform/shell/app.hpp"
#include "platform/shell/plugins.hpp"
#include "front_assets.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

shell::Context context() {
    shell::Context ctx;
    ctx.product_name = "Pictova AI";
    ctx.version = "1.0.3";
    ctx.identifier = "ai.quillmark.Pictova";
    ctx.assets = &front::assets();
    ctx.windows.push_back({.label = "main", .url = "index.html", .title = "Pictova AI", .width = 1000, .height = 800});
    ctx.deep_link_schemes = {"pictova"};
    ctx.asset_scope = {"$APPDATA/images/**"};
    shell::Capability cap;
    cap.identifier = "default";
    cap.windows = {"main", "oauth_window"};
    for (const char* id :
         {"core:event:allow-listen", "core:event:allow-unlisten", "core:app:allow-version", "store:allow-load",
          "store:allow-get", "log:allow-log", "os:allow-platform", "os:allow-version", "opener:allow-open-url",
          "clipboard-manager:allow-write-text", "haptics:allow-selection-feedback",
          "haptics:allow-impact-feedback", "haptics:allow-notification-feedback", "deep-link:allow-get-current"})
        cap.permissions.push_back(shell::permission(id));
    ctx.capabilities.push_back(cap);
    return ctx;
}

nlohmann::json read_answers() {
    const char* file = std::getenv("PV_FRONT_ANSWERS");
    if (!file) return nlohmann::json::object();
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

}  // namespace

int main(int argc, char** argv) {
    const nlohmann::json answers = read_answers();
    shell::Builder builder;
    builder.plugin(shell::opener_plugin())
        .plugin(shell::clipboard_plugin())
        .plugin(shell::os_plugin())
        .plugin(shell::deep_link_plugin())
        .plugin(shell::haptics_plugin())
        .plugin(shell::log_plugin())
        .plugin(shell::store_plugin());
    builder.invoke_handler([&](shell::Invocation&& call) {
        auto it = answers.find(call.command());
        if (it == answers.end()) return false;
        std::printf("invoked %s %s\n", call.command().c_str(), call.payload().c_str());
        std::fflush(stdout);
        if (it->is_object() && it->size() == 1 && it->contains("error")) call.reject((*it)["error"].dump());
        else call.resolve(it->dump());
        return true;
    });
    try {
        auto app = builder.build(context(), shell::run_options(argc, argv));
        return app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "front_window_app: %s\n", e.what());
        return 1;
    }
}
