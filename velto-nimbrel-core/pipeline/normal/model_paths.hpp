#pragma once
// The files of a plain text model, found in its hub repository (through the
// hub cache) or in the local folder its model id names.

#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::normal {

using paths::AdapterFiles;
using LoraAdapterPaths = paths::LoraAdapterPaths;
using AdapterPaths = paths::AdapterFiles;

struct LocalModelPaths {
    std::filesystem::path tokenizer_filename;
    std::filesystem::path config_filename;
    std::optional<std::filesystem::path> template_filename{};
    std::vector<std::filesystem::path> filenames;
    AdapterPaths adapter_paths;
    std::optional<std::filesystem::path> gen_conf{};
    std::optional<std::filesystem::path> preprocessor_config{};
    std::optional<std::filesystem::path> processor_config{};
    std::optional<std::filesystem::path> chat_template_json_filename{};
};

// What the normal loader knows about where its files are.
struct NormalModelSource {
    std::string model_id;
    std::optional<std::string> tokenizer_json{};
    std::optional<std::string> chat_template{};
    std::optional<std::filesystem::path> hf_cache_path{};
    std::optional<std::string> xlora_model_id{};
    std::optional<lora::Ordering> xlora_order{};
    std::optional<std::vector<std::string>> lora_adapter_ids{};
    std::optional<std::vector<std::filesystem::path>> from_uqff{};
};

// The loader's slots written by each resolution and read back later.
class NormalModelSlots {
public:
    void set_token_source(utils::TokenSource source);
    std::optional<utils::TokenSource> token_source() const;
    void set_revision(std::optional<std::string> revision);
    std::optional<std::string> revision() const;
    void set_resolved_uqff(std::vector<std::filesystem::path> files);
    std::optional<std::vector<std::filesystem::path>> resolved_uqff() const;

private:
    mutable std::shared_mutex mutex_;
    std::optional<utils::TokenSource> token_source_{};
    std::optional<std::string> revision_{};
    std::optional<std::vector<std::filesystem::path>> resolved_uqff_{};
};

// Every file the model needs, its UQFF artefacts into `slots`.
LocalModelPaths resolve_normal_model_paths(const NormalModelSource& source, NormalModelSlots& slots,
                                           const std::optional<std::string>& revision,
                                           const utils::TokenSource& token_source, bool silent);

}  // namespace velto_nimbrel_core::pipeline::normal
