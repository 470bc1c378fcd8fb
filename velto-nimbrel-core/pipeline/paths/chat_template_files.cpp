#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/vision_models/processor_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velto_nimbrel_core::pipeline::paths {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::paths";
namespace fs = std::filesystem;
using chat_template::ChatTemplate;
using OJson = nlohmann::ordered_json;

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string read_template(const fs::path& path) {
    try {
        return base::read_file(path);
    } catch (const std::exception& e) {
        throw base::Error(std::string("Loading chat template failed.") + e.what());
    }
}

OJson parse_object(const std::string& text) {
    try {
        OJson v = OJson::parse(text);
        if (!v.is_object()) throw base::Error("invalid type: expected a map");
        return v;
    } catch (const nlohmann::json::exception& e) {
        throw base::Error(e.what());
    }
}

// "chat_template" of a template file's JSON form.
std::string required_template(const OJson& v) {
    if (!v.contains("chat_template")) throw base::Error("missing field `chat_template`");
    if (!v["chat_template"].is_string()) throw base::Error("invalid type: `chat_template` is not a string");
    return v["chat_template"].get<std::string>();
}

bool has_template(const ChatTemplate& t) { return t.chat_template.has_value(); }

}  // namespace

ChatTemplate chat_template_defaults_from_tokenizer(const TemplateFiles& files, const fs::path& template_file) {
    ChatTemplate out;
    std::optional<fs::path> found;
    for (const fs::path& candidate :
         {files.tokenizer_filename.parent_path() / "tokenizer.json", template_file.parent_path() / "tokenizer.json"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            found = candidate;
            break;
        }
    }
    if (!found) return out;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(base::read_file(*found));
    } catch (const std::exception&) {
        return out;
    }
    if (!doc.is_object() || !doc.contains("added_tokens") || !doc["added_tokens"].is_array()) return out;
    for (const auto& t : doc["added_tokens"]) {
        if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("special") ||
            !t["special"].is_boolean() || !t["special"].get<bool>())
            continue;
        const std::string content = t["content"].get<std::string>();
        if (content == "<bos>") out.bos_token = content;
        else if (content == "<eos>") out.eos_token = content;
        else if (content == "<unk>") out.unk_token = content;
    }
    return out;
}

ChatTemplate load_chat_template(const TemplateFiles& files, const std::optional<fs::path>& jinja_explicit,
                                const std::optional<fs::path>& chat_template_explicit,
                                const std::optional<fs::path>& chat_template_fallback,
                                const std::optional<std::string>& chat_template_literal) {
    std::optional<std::string> base_text;
    std::string extension;
    if (files.template_filename) {
        const std::string name = files.template_filename->filename().string();
        const auto dot = name.rfind('.');
        if (name.empty() || name == ".." || dot == std::string::npos || dot == 0)
            throw base::Error("Template filename must be a file");
        extension = name.substr(dot + 1);
        if (extension != "json" && extension != "jinja")
            throw base::Error(fmt::format("Template filename {:?} must end with `.json` or `.jinja`.",
                                          files.template_filename->string()));
        base_text = read_template(*files.template_filename);
    } else if (chat_template_fallback && ends_with(chat_template_fallback->string(), ".json")) {
        base_text = read_template(*chat_template_fallback);
    } else if (!chat_template_literal) {
        PV_INFO("No chat template file found. Chat template may be set via `chat_template.json` or processor config.");
    }

    ChatTemplate record;
    if (chat_template_literal) {
        PV_INFO("Using literal chat template.");
        record.chat_template = *chat_template_literal;
    } else if (!base_text) {
    } else if (extension == "jinja") {
        PV_INFO("Using chat template from .jinja file.");
        const fs::path beside = files.template_filename->parent_path() / "tokenizer_config.json";
        std::optional<ChatTemplate> config;
        try {
            config = json::read<ChatTemplate>(base::read_file(beside));
        } catch (const std::exception&) {
        }
        record = config ? *config : chat_template_defaults_from_tokenizer(files, *files.template_filename);
        record.chat_template = *base_text;
    } else {
        record = json::read<ChatTemplate>(*base_text);
    }

    if (!has_template(record) && chat_template_explicit) {
        const std::string text = read_template(*chat_template_explicit);
        record.chat_template =
            ends_with(chat_template_explicit->string(), ".jinja") ? text : required_template(parse_object(text));
    }
    if (jinja_explicit) {
        if (!ends_with(jinja_explicit->string(), ".jinja")) throw base::Error("jinja_explicit must end with .jinja!");
        record.chat_template = read_template(*jinja_explicit);
    }
    // The model's processor configuration never overrides a template the user gave.
    if (files.processor_config && !jinja_explicit && !chat_template_literal) {
        const auto processor = json::read<vision_models::ProcessorConfig>(base::read_file(*files.processor_config));
        if (processor.chat_template) record.chat_template = *processor.chat_template;
    }

    if (has_template(record)) return record;
    if (!base_text) {
        PV_WARN("No chat template source found. No chat template will be used. Only prompts will be accepted, not "
                "messages.");
        return record;
    }
    PV_INFO("`tokenizer_config.json` does not contain a chat template, attempting to use specified JINJA chat template.");
    OJson object = parse_object(*base_text);
    if (!chat_template_fallback) {
        PV_WARN("No specified chat template. No chat template will be used. Only prompts will be accepted, not "
                "messages.");
        object["chat_template"] = nullptr;
    } else {
        PV_INFO("Loading specified loading chat template file at `{}`.", chat_template_fallback->string());
        const OJson specified = parse_object(base::read_file(*chat_template_fallback));
        object["chat_template"] = required_template(specified);
        for (const char* key : {"bos_token", "eos_token", "unk_token"})
            if (specified.contains(key) && specified[key].is_string()) object[key] = specified[key];
    }
    std::string text;
    try {
        text = object.dump();
    } catch (const std::exception&) {
        throw base::Error("Serialization of modified chat template failed.");
    }
    return json::read<ChatTemplate>(text);
}

}  // namespace velto_nimbrel_core::pipeline::paths
