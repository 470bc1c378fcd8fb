#include "src/lib/app.hpp"

#include "platform/runtime/task.hpp"
#include "platform/shell/plugins.hpp"
#include "src/command/table.hpp"
#include "src/lib/context.hpp"
#include "src/settings/settings.hpp"
#include "src/setup/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace app_lib {

shell::LogSettings log_settings() {
    using logging::LevelFilter;
    shell::LogSettings s;
    s.level = LevelFilter::Debug;
    // The tokenizer library, TLS, the blocking HTTP client, the HTTP protocol
    // beneath the client, the tensor library and its layers.
    s.targets = {{"tokenizers", LevelFilter::Warn}, {"http::tls", LevelFilter::Warn},
                 {"http::blocking", LevelFilter::Warn}, {"http", LevelFilter::Warn},
                 {"tensor", LevelFilter::Warn}, {"tensor::nn", LevelFilter::Warn}};
    s.colours = {logging::Colour::Red, logging::Colour::Yellow, logging::Colour::Cyan, logging::Colour::Green,
                 logging::Colour::White};
    s.outputs = {shell::LogOutput::Stdout, shell::LogOutput::LogDir, shell::LogOutput::Stdout};
    return s;
}

shell::Builder make_builder() {
    shell::Builder builder;
    builder.plugin(shell::opener_plugin())
        .plugin(shell::clipboard_plugin())
        .plugin(shell::fs_plugin())
        .plugin(shell::oauth_plugin())
        .plugin(shell::os_plugin())
        .plugin(shell::deep_link_plugin())
        .plugin(shell::store_plugin())
        .plugin(shell::haptics_plugin())
        .plugin(shell::log_plugin(log_settings()))
        .plugin(shell::store_plugin());
    builder.setup(setup::setup_hook);
    builder.invoke_handler(command::command_dispatch);
    return builder;
}

int run(int argc, char** argv) {
    shell::Builder builder = make_builder();

    std::optional<runtime::JoinHandle<shell::Context>> context_thread;
    try {
        context_thread.emplace(runtime::spawn_thread({"shell-context", 8 * 1024 * 1024}, generated_context));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", e.what());
        return 101;
    }
    shell::Context context;
    try {
        context = context_thread->join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated shell context panicked during its creation: %s\n", e.what());
        return 101;
    }

    // The install step: the desktop entry that makes this program the
    // handler of the context's link schemes.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--register-desktop-entry") continue;
        try {
            const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
            std::printf("%s\n", shell::register_deep_link_schemes(context, exe).c_str());
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot register the desktop entry: %s\n", e.what());
            return 1;
        }
    }

    std::optional<shell::App> app;
    try {
        app.emplace(builder.build(std::move(context), shell::run_options(argc, argv)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running shell application: %s\n", e.what());
        return 101;
    }
    try {
        settings::install(settings::load(app->handle().app_data_dir()));
    } catch (const std::exception& e) {
        // No data folder: the environment's settings alone; set-up reports the folder.
        std::fprintf(stderr, "settings unavailable: %s\n", e.what());
    }
    const int code = app->run();
    // Ended: the stores are saved and the windows closed. Detached task and
    // timer threads (a registration still in flight, a late save, a model
    // job) may still be running; leaving without static destructors keeps
    // them from calling into objects already destroyed.
    app.reset();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace app_lib
