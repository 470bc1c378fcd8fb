#include "velto-nimbrel-core/pipeline/gguf/model_paths.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto_nimbrel_core::pipeline::gguf {
namespace {

constexpr const char* kLogTarget = "velto_nimbrel_core::pipeline::gguf";
namespace fs = std::filesystem;

bool listed(const std::vector<std::string>& files, std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

LiteralTemplateFile::LiteralTemplateFile(const std::string& text) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) throw base::Error(fmt::format("Failed to create temp dir for chat template: {}", ec.message()));
    // mkdtemp creates the folder exclusively with mode 0700.
    std::string pattern = (tmp / "nimbrel-chat-template-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw base::Error(fmt::format("Failed to create temp dir for chat template: {}", std::strerror(errno)));
    dir_ = pattern;
    path_ = dir_ / "chat_template.jinja";
    try {
        base::write_file_atomic(path_, text, {.mode = base::kPrivateFileMode, .before_rename = {}});
    } catch (const std::exception& e) {
        fs::remove_all(dir_, ec);
        throw base::Error(fmt::format("Failed to write chat template to {}: {}", path_.string(), e.what()));
    }
}

LiteralTemplateFile::~LiteralTemplateFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

GgufModelPaths resolve_gguf_model_paths(const GgufModelSource& source, const std::optional<std::string>& revision,
                                        const utils::TokenSource& token_source, bool silent) {
    const std::string& id = source.tok_model_id ? *source.tok_model_id : source.quantized_model_id;
    const hub::Api api = hf::build_hub_client(utils::resolve_hf_token(token_source), !silent);
    const std::string effective = revision.value_or("main");
    const hf::ModelRepo repo = hf::open_model_repo(api, id, effective);
    const std::vector<std::string> files = hf::list_model_repo_files(repo, id, false);
    const auto fetch = [&](const std::string& name) { return hf::get_model_repo_file(repo, id, name); };

    GgufModelPaths out;
    normal::LocalModelPaths& paths = out.paths;
    if (source.chat_template && (ends_with(*source.chat_template, ".json") || ends_with(*source.chat_template, ".jinja"))) {
        PV_INFO("Using chat template file at `{}`", *source.chat_template);
        paths.template_filename = fs::path(*source.chat_template);
    } else if (source.chat_template) {
        PV_INFO("Writing literal chat template to temporary .jinja file");
        out.literal_template = std::make_shared<const LiteralTemplateFile>(*source.chat_template);
        paths.template_filename = out.literal_template->path();
    } else if (source.tok_model_id) {
        if (listed(files, "chat_template.jinja")) {
            PV_INFO("Loading `chat_template.jinja` at `{}`", id);
            paths.template_filename = fetch("chat_template.jinja");
        } else if (listed(files, "tokenizer_config.json")) {
            PV_INFO("Loading `tokenizer_config.json` at `{}` because no chat template file was specified.", id);
            paths.template_filename = fetch("tokenizer_config.json");
        } else {
            PV_INFO("No chat template or `tokenizer_config.json` found at `{}`", id);
        }
    }

    paths.filenames = paths::find_weight_files(effective, token_source, source.quantized_model_id,
                                               source.quantized_filenames, repo, id, false);
    std::vector<std::string> shown;
    for (const auto& p : paths.filenames) shown.push_back(p.string());
    PV_INFO("GGUF file(s) {}", fmt::format("{::?}", shown));
    paths.adapter_paths = paths::find_adapter_paths(id, source.xlora_model_id, source.lora_adapter_ids, token_source,
                                                    effective, source.xlora_order);

    const auto optional_file = [&](const char* name) -> std::optional<fs::path> {
        if (!listed(files, name)) return std::nullopt;
        PV_INFO("Loading `{}` at `{}`", name, id);
        return fetch(name);
    };
    paths.gen_conf = optional_file("generation_config.json");
    paths.preprocessor_config = optional_file("preprocessor_config.json");
    paths.processor_config = optional_file("processor_config.json");
    if (source.tok_model_id && listed(files, "tokenizer.json")) {
        PV_INFO("Loading `tokenizer.json` at `{}`", id);
        paths.tokenizer_filename = fetch("tokenizer.json");
    }
    paths.chat_template_json_filename = optional_file("chat_template.json");
    return out;
}

}  // namespace velto_nimbrel_core::pipeline::gguf
