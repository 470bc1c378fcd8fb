#include "velto-nimbrel-core/engine/debug_logging.hpp"

#include "platform/base/utf8.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace velto_nimbrel_core::engine {
namespace {

std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::mutex setup_mutex;
bool setup_done = false;

}  // namespace

bool nimbrel_debug_from_env() {
    const auto value = unicode_env("NIMBREL_DEBUG");
    return value && value->find('1') != std::string::npos;
}

logging::Config engine_logging_config(bool debug, const std::optional<std::string>& directives) {
    logging::Config config;
    config.global = debug ? logging::LevelFilter::Debug : logging::LevelFilter::Info;
    if (directives) {
        auto parsed = logging::parse_directives(*directives);
        if (!parsed.empty()) {
            config.global = logging::LevelFilter::Off;
            for (auto& [target, level] : parsed) {
                if (target.empty()) config.global = level;
                else config.targets.emplace_back(std::move(target), level);
            }
        }
    }
    config.targets.emplace_back("audio", logging::LevelFilter::Warn);
    const auto no_color = unicode_env("NO_COLOR");
    config.outputs.push_back(logging::stream_output(stdout, !(no_color && !no_color->empty())));
    return config;
}

void init_engine_logging() {
    const bool debug = nimbrel_debug_from_env();
    set_engine_debug(debug);
    // First caller wins; a set-up that threw leaves the way open for a later one.
    std::lock_guard lock(setup_mutex);
    if (setup_done) return;
    logging::configure_if_unset(engine_logging_config(debug, unicode_env(kLogFilterVariable)));
    setup_done = true;
}

}  // namespace velto_nimbrel_core::engine
