#include "lib/crate_networking/error/api_error.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/setup/setup.hpp"

#include <cstdio>

namespace app_lib::setup {

namespace {

constexpr std::string_view kLogTarget = "app_lib";

// The argument list as a debug list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += crate_networking::debug_quote(items[i]);
    }
    return out + "]";
}

}  // namespace

void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string) {
    shell::DeepLink* links = app.deep_link();
    if (links && !links->schemes().empty() && args.size() == 2 && links->is_deep_link(args[1])) {
        links->set_current({args[1]});
        json::Value payload = json::Value::array({json::Value(args[1])});
        app.emit("deep-link://new-url", json::write(payload));
    }
    const std::string line = "A new app instance was opened with " + debug_list(args) +
                             " and the deep link event was already triggered\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void setup_hook(shell::AppHandle& app) {
    PV_DEBUG("Setting up the application");
    // A second launch hands its arguments over here and ends with 0.
    app.add_plugin(shell::single_instance_plugin(on_second_instance));
    setup_client(app);
}

}  // namespace app_lib::setup
