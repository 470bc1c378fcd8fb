#pragma once
// The loader of an embedding model, made from what the caller collected:
//
//     EmbeddingLoaderBuilder b;
//     b.model_id = "google/embeddinggemma-300m";
//     std::unique_ptr<Loader> loader = std::move(b).build(kAutoEmbeddingLoader);

#include "platform/runtime/sync.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"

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

// The loader of one architecture (stateless, shared): the architectures'
// own loading code registers it; until then it refuses every question but
// its name.
const EmbeddingArchLoader& embedding_arch_loader(EmbeddingLoaderKind kind);
void register_embedding_arch_loader(EmbeddingLoaderKind kind, std::shared_ptr<const EmbeddingArchLoader> loader);

// Finds the architecture from the model's config.json at every call (the one
// class in "architectures": Gemma3TextModel or Qwen3ForCausalLM) and forwards
// each question to that architecture's loader.
class AutoEmbeddingLoader final : public EmbeddingArchLoader {
public:
    std::string_view name() const override { return "auto"; }
    // Throws base::Error for a configuration that names no single known class.
    static const EmbeddingArchLoader& get_loader(std::string_view config_json);

    IsqPatterns immediate_isq_patterns(std::string_view config) const override;
    IsqPatterns immediate_isq_patterns_moqe(std::string_view config) const override;
    IsqPatterns isq_layer_patterns(std::string_view config) const override;
    IsqPatterns isq_layer_patterns_moqe(std::string_view config) const override;
    std::size_t unmapped_peak_activation_elems(std::string_view config,
                                               const device_map::AutoDeviceMapParams& params) const override;
    std::size_t mapped_peak_activation_elems(std::string_view config,
                                             const device_map::AutoDeviceMapParams& params) const override;
    std::size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                      const std::optional<MatformerChoice>& matformer) const override;
    std::vector<std::size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                                const std::optional<MatformerChoice>& matformer) const override;
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view config) const override;
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override;
    std::unique_ptr<EmbeddingModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                               LoadingMetadata metadata, AttentionImplementation attention) const override;
    bool causal_attention(std::string_view config) const override;
    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override;
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper& mapper,
                                       bool for_isq) const override;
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
