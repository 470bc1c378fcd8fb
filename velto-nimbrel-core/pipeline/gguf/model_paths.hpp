#pragma once
// The files of a GGUF model: its GGUF files from the quantized repository,
// tokenizer and templates from the tokenizer repository when there is one.

#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

struct GgufModelSource {
    std::string quantized_model_id;
    std::vector<std::string> quantized_filenames;
    std::optional<std::string> tok_model_id{};
    // A template file path (ending in ".json" or ".jinja") or a literal template.
    std::optional<std::string> chat_template{};
    std::optional<std::string> xlora_model_id{};
    std::optional<lora::Ordering> xlora_order{};
    std::optional<std::vector<std::string>> lora_adapter_ids{};
};

// A literal chat template in a file of its own: a fresh folder only this
// user can read, removed with the object.
class LiteralTemplateFile {
public:
    explicit LiteralTemplateFile(const std::string& text);
    ~LiteralTemplateFile();
    LiteralTemplateFile(const LiteralTemplateFile&) = delete;
    LiteralTemplateFile& operator=(const LiteralTemplateFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

struct GgufModelPaths {
    normal::LocalModelPaths paths;
    // Keeps a literal template's file until the load is done.
    std::shared_ptr<const LiteralTemplateFile> literal_template;
};

GgufModelPaths resolve_gguf_model_paths(const GgufModelSource& source, const std::optional<std::string>& revision,
                                        const utils::TokenSource& token_source, bool silent);

}  // namespace velto_nimbrel_core::pipeline::gguf
