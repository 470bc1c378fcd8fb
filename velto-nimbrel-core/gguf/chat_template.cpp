#include "velto-nimbrel-core/gguf/chat_template.hpp"

#include "platform/log/log.hpp"
#include "velto-nimbrel-core/gguf/metadata_view.hpp"

namespace velto_nimbrel_core::gguf {
namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::gguf::chat_template";
}

std::optional<std::string> discover_gguf_chat_template(const GgufContent& content) {
    const MetadataView view("tokenizer", content.all_metadata);
    const GgufValue* value = view.find("chat_template");
    if (value == nullptr) return std::nullopt;
    if (value->type() != tensor::GgufValueType::String) view.fail("chat_template", "value is not a `String`");
    const std::string& text = value->to_string();
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (c == '\n') shown += "\\n";
        else shown += c;
    }
    PV_INFO("Discovered and using GGUF chat template: `{}`", shown);
    return text;
}

}  // namespace velto_nimbrel_core::gguf
