// The local assistant's commands. The assistant runs only on macOS, iOS and
// Android; here the commands refuse or answer an empty, unloaded assistant,
// so that the page (the same on every platform) gets well-formed answers.

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "src/command/groups.hpp"

#include <optional>

namespace app_lib::command {

namespace {

struct ChatStatusInfo {
    std::string status;
    std::optional<std::string> model_name;
    std::optional<std::string> approx_memory;
    std::uint64_t history_length = 0;
};

const json::Record<ChatStatusInfo>& json_description(const ChatStatusInfo*) {
    static const json::Record<ChatStatusInfo> r("ChatStatusInfo", {
        json::field("status", &ChatStatusInfo::status),
        json::field("model_name", &ChatStatusInfo::model_name),
        json::field("approx_memory", &ChatStatusInfo::approx_memory),
        json::field("history_length", &ChatStatusInfo::history_length),
    });
    return r;
}

// Logs `note` at Debug under `target`, then refuses with `answer`.
Reply refuse(std::string_view target, std::string_view note, std::string_view answer) {
    PV_LOG(logging::Level::Debug, target, "{}", note);
    return Reply::error_text(answer);
}

}  // namespace

void register_chat_commands(CommandTable& table) {
    table.implement("chat_load_model", [](Call&) {
        return refuse("app_lib::chat::command_load_model", "Chat model is only supported on macOS, iOS, and Android.",
                      "Chat model is only supported on macOS, iOS, and Android.");
    });
    table.implement("chat_unload_model", [](Call&) {
        return refuse("app_lib::chat::command_unload_model",
                      "Chat model is only supported on macOS, iOS, and Android.", "No chat model was loaded.");
    });
    table.implement("chat_get_status", [](Call&) {
        return Reply::value(json::write(json::kind<ChatStatusInfo>(), ChatStatusInfo{"unloaded", {}, {}, 0}));
    });
    table.implement("chat_send_message", [](Call&) {
        return refuse("app_lib::chat::command_send_message",
                      "Pikto chat is only supported on macOS, iOS, and Android for now.",
                      "Pikto chat is only supported on macOS, iOS, and Android for now.");
    });
    table.implement("chat_clear_history", [](Call&) {
        return refuse("app_lib::chat::command_clear_history",
                      "Chat is only supported on macOS, iOS, and Android for now.", "No chat model loaded.");
    });
    table.implement("chat_get_history", [](Call&) { return Reply::value("[]"); });
}

}  // namespace app_lib::command
