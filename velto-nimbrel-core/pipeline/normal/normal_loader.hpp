#pragma once
// The loader of plain (safetensors or PyTorch checkpoint) text models, with
// optional LoRA or X-LoRA adapters, and its builder.
//
//   NormalLoaderBuilder b(settings, std::nullopt, std::nullopt, "org/model", false, std::nullopt);
//   std::unique_ptr<Loader> loader = std::move(b).build(std::optional<NormalLoaderKind>{});   // automatic
//   SharedPipeline p = loader->load_from_hub(std::nullopt, token, dtype, cpu, true, map, std::nullopt, paged);

#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/loaders/kinds.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/pipeline/normal/text_model.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace velto_nimbrel_core::pipeline::normal {

inline constexpr std::size_t kPromptChunkSize = 1024;

// What the model selection gives a text loader besides its files.
struct NormalLoaderSettings {
    std::optional<topology::Topology> topology;
    IsqOrganization organization = IsqOrganization::Default;
    std::optional<std::filesystem::path> write_uqff;
    std::optional<std::vector<std::filesystem::path>> from_uqff;
    std::optional<std::filesystem::path> imatrix;
    std::optional<std::filesystem::path> calibration_file;
    std::optional<std::filesystem::path> hf_cache_path;
    std::optional<std::filesystem::path> matformer_config_path;
    std::optional<std::string> matformer_slice_name;
};

class NormalLoader final : public Loader {
public:
    std::shared_ptr<const NormalArchLoader> inner;
    std::string model_id_;
    NormalLoaderSettings settings;
    std::optional<std::string> chat_template;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> jinja_explicit;
    std::optional<std::filesystem::path> hf_cache_path;
    bool no_kv_cache = false;
    ModelKind kind;
    std::optional<std::string> xlora_model_id;
    std::optional<lora::Ordering> xlora_order;
    std::optional<std::size_t> tgt_non_granular_index;
    std::optional<std::vector<std::string>> lora_adapter_ids;
    // The token source, revision and UQFF files of the latest resolution.
    std::shared_ptr<NormalModelSlots> slots = std::make_shared<NormalModelSlots>();

    std::string model_id() const override { return model_id_; }
    ModelKind model_kind() const override { return kind; }

    // Resolves the files from a local folder or the hub cache, then loads them.
    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, const tensor::Device& device, bool silent,
                                 device_map::DeviceMapChoice& mapper,
                                 std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    // Reads the configuration, the weights, the tokenizer and the chat template
    // and builds the model. Throws base::Error.
    SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype, const tensor::Device& device,
                                   bool silent, device_map::DeviceMapChoice& mapper,
                                   std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                   std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
};

// A plain value record; every setter takes and returns it by value.
struct NormalLoaderBuilder {
    std::optional<std::string> model_id;
    NormalLoaderSettings settings;
    std::optional<std::string> chat_template;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> jinja_explicit;
    std::optional<std::filesystem::path> hf_cache_path;
    bool no_kv_cache = false;
    ModelKind kind;
    std::optional<std::string> xlora_model_id;
    std::optional<lora::Ordering> xlora_order;
    std::optional<std::size_t> tgt_non_granular_index;
    std::optional<std::vector<std::string>> lora_adapter_ids;

    NormalLoaderBuilder() = default;
    NormalLoaderBuilder(NormalLoaderSettings settings, std::optional<std::string> chat_template,
                        std::optional<std::string> tokenizer_json, std::optional<std::string> model_id,
                        bool no_kv_cache, std::optional<std::string> jinja_explicit);

    NormalLoaderBuilder with_xlora(std::string xlora_model_id, lora::Ordering ordering, bool no_kv_cache,
                                   std::optional<std::size_t> tgt_non_granular_index) &&;
    NormalLoaderBuilder with_lora(std::vector<std::string> adapter_ids) &&;
    // Throws base::Error without a model id.
    std::unique_ptr<Loader> build(std::shared_ptr<const NormalArchLoader> arch) &&;
    // The architecture loader of `kind`; none: the automatic one.
    std::unique_ptr<Loader> build(std::optional<NormalLoaderKind> kind) &&;
};

// The configuration of generation_config.json, or none (logged) when it
// does not parse.
std::optional<utils::GenerationConfig> read_generation_config(const std::filesystem::path& path);

}  // namespace velto_nimbrel_core::pipeline::normal
