#pragma once
// The files of a plain text model, found in its hub repository (through the
// hub cache) or in the local folder its model id names.

#include "platform/hub/api.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/utils/tokens.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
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

// What a loader tells the shared file resolution (the files of a plain
// model): the repository of tokenizer and configuration, the two files the
// loader may name itself, and its hooks for the weight and adapter files.
struct ModelFileRequest {
    std::string model_id;
    std::optional<std::string> tokenizer_json{};
    std::optional<std::string> chat_template{};  // a template file path
    // Offered as the process's hub cache before anything is resolved.
    std::optional<std::filesystem::path> offer_hub_cache{};
    // The log target of the records.
    std::string_view log_target;
    // The weight files, given the effective revision and the repository.
    std::function<std::vector<std::filesystem::path>(const std::string&, const std::optional<hub::ApiRepo>&)>
        weight_files{};
    // The adapter files, given the effective revision; absent: none. May refuse.
    std::function<AdapterPaths(const std::string&)> adapter_files{};
};
// Tokenizer, configuration, weights, adapters, generation and processor
// configurations, chat template; throws base::Error.
LocalModelPaths resolve_model_files(const ModelFileRequest& request, const std::optional<std::string>& revision,
                                    const utils::TokenSource& token_source, bool silent);

// The UQFF artefact files of `specified` (shorthands resolved, every shard of
// a set), fetched from the model's repository at `revision` ("main" when
// absent); an unlisted repository keeps the names as given.
std::vector<std::filesystem::path> resolve_uqff_files(const std::string& model_id,
                                                      const std::optional<utils::TokenSource>& token_source,
                                                      const std::optional<std::string>& revision,
                                                      const std::vector<std::filesystem::path>& specified, bool silent,
                                                      std::string_view log_target);

// Every file the model needs, its UQFF artefacts into `slots`.
LocalModelPaths resolve_normal_model_paths(const NormalModelSource& source, NormalModelSlots& slots,
                                           const std::optional<std::string>& revision,
                                           const utils::TokenSource& token_source, bool silent);

}  // namespace velto_nimbrel_core::pipeline::normal
