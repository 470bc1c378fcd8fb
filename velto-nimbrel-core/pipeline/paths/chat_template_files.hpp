#pragma once
// A model's chat template and special tokens gathered from its files and the
// loader's settings, strongest first: the processor configuration's template,
// an explicit .jinja file, a literal template or the model's template file,
// a separate template file, a specified template completing a tokenizer
// configuration without one.

#include "velto-nimbrel-core/pipeline/chat_template/chat_template.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velto_nimbrel_core::pipeline::paths {

// The model's files that can hold a template.
struct TemplateFiles {
    std::optional<std::filesystem::path> template_filename;
    std::filesystem::path tokenizer_filename;
    std::optional<std::filesystem::path> processor_config;
};

chat_template::ChatTemplate load_chat_template(const TemplateFiles& files,
                                               const std::optional<std::filesystem::path>& jinja_explicit,
                                               const std::optional<std::filesystem::path>& chat_template_explicit,
                                               const std::optional<std::filesystem::path>& chat_template_fallback,
                                               const std::optional<std::string>& chat_template_literal);

// bos/eos/unk from the special "<bos>", "<eos>", "<unk>" of tokenizer.json
// beside the tokenizer file or the template; empty on any failure.
chat_template::ChatTemplate chat_template_defaults_from_tokenizer(const TemplateFiles& files,
                                                                  const std::filesystem::path& template_file);

}  // namespace velto_nimbrel_core::pipeline::paths
