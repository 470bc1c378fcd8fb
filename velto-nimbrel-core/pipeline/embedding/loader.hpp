#pragma once
// The loader of an embedding model, made from what the caller collected:
//
//     EmbeddingLoaderBuilder b;
//     b.model_id = "google/embeddinggemma-300m";
//     std::unique_ptr<Loader> loader = std::move(b).build(kAutoEmbeddingLoader);

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core {

enum class EmbeddingLoaderKind : std::uint8_t { EmbeddingGemma = 0, Qwen3Embedding = 1 };
// The kind byte that lets the loader find the architecture in the model's configuration.
inline constexpr std::uint8_t kAutoEmbeddingLoader = 2;

// "embeddinggemma", "qwen3embedding".
std::string_view embedding_architecture_name(EmbeddingLoaderKind kind);

// What depends on the embedding architecture; the architectures' own loading
// code adds to it.
class EmbeddingArchLoader {
public:
    virtual ~EmbeddingArchLoader() = default;
    // The architecture's name, "auto" for the automatic loader.
    virtual std::string_view name() const = 0;
};

// The loader of one architecture (stateless, shared).
const EmbeddingArchLoader& embedding_arch_loader(EmbeddingLoaderKind kind);

// Finds the architecture from the model's config.json: the one class named
// in "architectures" (Gemma3TextModel: EmbeddingGemma; Qwen3Model or
// Qwen3ForCausalLM: Qwen3 embedding).
class AutoEmbeddingLoader final : public EmbeddingArchLoader {
public:
    std::string_view name() const override { return "auto"; }
    // Throws base::Error for a configuration that names no single known class.
    static const EmbeddingArchLoader& get_loader(std::string_view config_json);
};

// The embedding-specific load settings, carried into the loader unchanged;
// the embedding pipeline's loading code gives it its fields.
struct EmbeddingSpecificConfig {};

// Where hub downloads are looked for and put.
struct HubCacheLocation {
    std::filesystem::path folder;
    bool flag = false;
};

class EmbeddingLoader final : public Loader {
public:
    std::string model_id() const override { return model_id_; }
    ModelKind model_kind() const override { return kind_; }

    const EmbeddingSpecificConfig& config() const { return config_; }
    const std::optional<std::filesystem::path>& tokenizer_json() const { return tokenizer_json_; }
    const std::optional<HubCacheLocation>& hub_cache() const { return hub_cache_; }
    const std::optional<std::vector<std::string>>& lora_adapter_ids() const { return lora_adapter_ids_; }
    const EmbeddingArchLoader& arch_loader() const { return *arch_; }

    // Filled while the model's files are resolved.
    runtime::RwLock<std::optional<std::string>> token_source;
    runtime::RwLock<std::optional<std::string>> revision;
    runtime::RwLock<std::optional<std::vector<std::filesystem::path>>> uqff_files;

private:
    friend struct EmbeddingLoaderBuilder;
    std::string model_id_;
    EmbeddingSpecificConfig config_;
    std::optional<std::filesystem::path> tokenizer_json_;
    std::optional<HubCacheLocation> hub_cache_;
    std::optional<std::vector<std::string>> lora_adapter_ids_;
    ModelKind kind_;
    const EmbeddingArchLoader* arch_ = nullptr;
};

struct EmbeddingLoaderBuilder {
    // Hub model id or local path; every caller sets it.
    std::optional<std::string> model_id;
    EmbeddingSpecificConfig config;
    // Used instead of the repository's "tokenizer.json".
    std::optional<std::filesystem::path> tokenizer_json;
    // Absent: the default hub cache folder.
    std::optional<HubCacheLocation> hub_cache;
    std::optional<std::vector<std::string>> lora_adapter_ids;
    ModelKind kind;

    // Switches to LoRA adapters with these ids (replacing any earlier list).
    EmbeddingLoaderBuilder with_lora(std::vector<std::string> adapter_ids) &&;
    // `loader_kind`: an `EmbeddingLoaderKind`, or `kAutoEmbeddingLoader`. Panics
    // without a model id or for another kind.
    std::unique_ptr<Loader> build(std::uint8_t loader_kind) &&;
};

}  // namespace velto_nimbrel_core
