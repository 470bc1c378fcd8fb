#include "velto-nimbrel-core/pipeline/isq/companion_files.hpp"

#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/tokenizers/tokenizer.hpp"

namespace velto_nimbrel_core::pipeline::isq {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::isq";

std::string read_text(const fs::path& path) {
    std::string text = base::read_file(path);
    if (!base::utf8::is_valid(text)) base::fail("stream did not contain valid UTF-8: {}", path.string());
    return text;
}

void copy_atomic(const fs::path& from, const fs::path& to) { base::write_file_atomic(to, base::read_file(from)); }

bool same_path(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void write_named(const fs::path& dir, std::string_view what, std::string_view file, std::string_view text) {
    const fs::path out = dir / file;
    PV_INFO("Serializing {} to `{}`.", what, out.string());
    base::write_file_atomic(out, text);
}

}  // namespace

void write_companion_files(const fs::path& dir, const UqffCompanionFiles& files) {
    write_named(dir, "configuration", "config.json", files.config);
    if (!files.tokenizer) base::fail("no tokenizer to serialize");
    write_named(dir, "tokenizer", "tokenizer.json", files.tokenizer->to_json(true));

    if (files.chat_template) {
        const std::string text = read_text(*files.chat_template);
        if (path_extension(*files.chat_template) == std::optional<std::string>("jinja")) {
            write_named(dir, "chat template", "chat_template.jinja", text);
            const fs::path beside = files.chat_template->parent_path() / "tokenizer_config.json";
            if (fs::exists(beside)) {
                const fs::path out = dir / "tokenizer_config.json";
                PV_INFO("Serializing tokenizer config to `{}`.", out.string());
                copy_atomic(beside, out);
            }
        } else {
            write_named(dir, "tokenizer config", "tokenizer_config.json", text);
        }
    }
    if (files.generation_config)
        write_named(dir, "generation config", "generation_config.json", read_text(*files.generation_config));
    if (files.processor_config)
        write_named(dir, "processor config", "processor_config.json", read_text(*files.processor_config));
    if (files.preprocessor_config)
        write_named(dir, "preprocessor config", "preprocessor_config.json", read_text(*files.preprocessor_config));

    if (!files.modules_manifest) return;
    write_named(dir, "modules manifest", "modules.json", *files.modules_manifest);
    if (!files.modules) return;
    using Kind = EmbeddingModulePaths::Kind;
    for (const EmbeddingModulePaths& m : *files.modules) {
        if (m.path.empty()) continue;
        const fs::path folder = dir / m.path;
        fs::create_directories(folder);
        auto copy_into = [&](const std::optional<fs::path>& from, std::string_view name) {
            if (!from) base::fail("module {} has no {} to copy", m.path, name);
            const fs::path to = folder / name;
            if (!same_path(*from, to)) copy_atomic(*from, to);
        };
        if (m.kind == Kind::Pooling || m.kind == Kind::Dense) copy_into(m.config, "config.json");
        if (m.kind == Kind::Dense) copy_into(m.model, "model.safetensors");
    }
}

}  // namespace velto_nimbrel_core::pipeline::isq
