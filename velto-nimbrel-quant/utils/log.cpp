#include "velto-nimbrel-quant/utils/log.hpp"

#include "platform/log/log.hpp"

#include <mutex>
#include <unordered_set>

namespace velto_nimbrel_quant {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_quant::utils::log";

// The texts seen at one level. Texts are kept whole rather than hashed, so
// two different messages are never taken for one.
struct SeenTexts {
    std::mutex mutex;
    std::unordered_set<std::string> seen;
};

void log_once(SeenTexts& texts, logging::Level level, std::string_view message) {
    std::lock_guard lock(texts.mutex);
    if (!texts.seen.emplace(message).second) return;
    if (logging::enabled(level, kLogTarget)) logging::write(level, kLogTarget, message);
}

SeenTexts& info_texts() {
    static SeenTexts* t = new SeenTexts;
    return *t;
}
SeenTexts& warn_texts() {
    static SeenTexts* t = new SeenTexts;
    return *t;
}

}  // namespace

void log_info_once(std::string_view message) { log_once(info_texts(), logging::Level::Info, message); }
void log_info_once_formatted(std::string message) { log_info_once(message); }
void log_warn_once(std::string_view message) { log_once(warn_texts(), logging::Level::Warn, message); }

}  // namespace velto_nimbrel_quant
