// A small application on the shell for the windowed, WebDriver and
// two-process tests and the start-up benchmark: the test page, a few
// commands, an event, single-instance handling with deep links.
//
//     shell_test_app [--headless] [--automation] [--screenshot=<png>] [--first-paint] [link]
//
// It prints one line per milestone on standard output: "ready", "page_ready
// answer=<...> error=<...>", "event_shown <text>", "captured", "first_paint
// <ms>", "second_instance <args as JSON>", "opened <url>".

#include "platform/shell/app.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/plugins.hpp"
#include "shell_test_assets.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const auto kStart = std::chrono::steady_clock::now();

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

shell::Context context() {
    shell::Context ctx;
    ctx.product_name = "Shell Test";
    ctx.version = "1.2.3";
    ctx.identifier = "ai.pictova.ShellTestApp";
    ctx.assets = &shell_test::assets();
    ctx.windows.push_back({.label = "main", .url = "index.html", .title = "Shell Test", .width = 640, .height = 480});
    ctx.deep_link_schemes = {"pvtest"};
    shell::Capability cap;
    cap.identifier = "default";
    cap.windows = {"main"};
    for (const char* id : {"core:event:allow-listen", "core:event:allow-unlisten", "core:app:allow-version",
                           "core:window:allow-title", "core:window:allow-inner-size"})
        cap.permissions.push_back(shell::permission(id));
    cap.permissions.push_back(shell::permission("opener:allow-open-url", {"https://*"}));
    ctx.capabilities.push_back(cap);
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    std::string screenshot;
    bool first_paint = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--screenshot=")) screenshot = a.substr(13);
        if (a == "--first-paint") first_paint = true;
    }

    shell::Builder builder;
    // Links leave for the system's handler; here they are only reported.
    shell::OpenerSettings opener;
    opener.launch = [](const std::string& uri) { say("opened " + uri); };
    builder.plugin(shell::opener_plugin(opener)).plugin(shell::deep_link_plugin()).plugin(shell::store_plugin());
    builder.setup([](shell::AppHandle& app) {
        app.add_plugin(shell::single_instance_plugin([](shell::AppHandle& app, std::vector<std::string> args,
                                                        std::string) {
            auto* links = app.deep_link();
            if (links && args.size() == 2 && links->is_deep_link(args[1])) {
                links->set_current({args[1]});
                app.emit("deep-link://new-url", nlohmann::json::array({args[1]}).dump());
            }
            say("second_instance " + nlohmann::json(args).dump());
        }));
        // Pictures the page may show through the local-file protocol.
        const auto pictures = app.app_data_dir() / "pictures";
        std::filesystem::create_directories(pictures);
        app.fs_scope().allow_directory(pictures, true);
        say("ready");
    });
    builder.invoke_handler([&](shell::Invocation&& call) {
        const std::string& name = call.command();
        if (name == "greet") {
            shell::Args args(call);
            call.resolve(shell::json_string("Hello, " + args.string("name") + "!"));
            return true;
        }
        if (name == "clipboard_roundtrip") {
            shell::Args args(call);
            auto& clipboard = call.app().clipboard();
            clipboard.write_text(args.string("text"));
            auto back = clipboard.read_text();
            call.resolve(back ? shell::json_string(*back) : "null");
            return true;
        }
        if (name == "clipboard_kinds") {
            // HTML gives its alternative text to text readers; an image comes back pixel for pixel.
            auto& clipboard = call.app().clipboard();
            clipboard.write_html("<b>bold</b>", "bold");
            const auto text = clipboard.read_text();
            const shell::Image image{2, 1, {255, 0, 0, 255, 0, 128, 255, 255}};
            clipboard.write_image(image);
            const auto back = clipboard.read_image();
            const bool same = back && back->width == image.width && back->height == image.height &&
                              back->rgba == image.rgba;
            call.resolve(shell::json_string((text ? *text : std::string("(none)")) + (same ? " image" : " no image")));
            return true;
        }
        if (name == "fail") {
            call.reject(R"({"code":1004,"message":"it failed on purpose"})");
            return true;
        }
        if (name == "page_ready") {
            shell::Args args(call);
            say("page_ready answer=" + args.string("answer") + " error=" + args.string("error"));
            auto app = call.app();
            call.resolve("null");
            if (first_paint) {
                auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart);
                say("first_paint " + std::to_string(ms.count()));
                app.exit(0);
                return true;
            }
            app.emit_to("main", "tick", R"({"n":7})");
            return true;
        }
        if (name == "event_shown") {
            shell::Args args(call);
            say("event_shown " + args.string("text"));
            auto app = call.app();
            call.resolve("null");
            if (!screenshot.empty()) {
                try {
                    app.window("main")->capture_png(screenshot);
                    say("captured");
                } catch (const std::exception& e) {
                    say(std::string("capture failed: ") + e.what());
                }
                app.exit(0);
            }
            return true;
        }
        return false;
    });
    try {
        auto app = builder.build(context(), shell::run_options(argc, argv));
        return app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shell_test_app: %s\n", e.what());
        return 1;
    }
}
