#pragma once
// The loader of models stored as GGUF files, and its builder.
//
//   GGUFLoaderBuilder b;
//   b.quantized_model_id = "org/model-GGUF";
//   std::unique_ptr<Loader> loader = std::move(b).build();
//   SharedPipeline p = static_cast<GGUFLoader&>(*loader).load_from_hub(std::nullopt, token, dtype, options);

#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/gguf/model_paths.hpp"
#include "velto-nimbrel-core/pipeline/gguf/quantized_model.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

struct GgufLoadOptions {
    tensor::Device device = tensor::Device::cpu();
    bool silent = false;
    device_map::DeviceMapChoice device_map = device_map::ManualDeviceMap{};
    std::optional<velto_nimbrel_quant::IsqType> isq_type;
    std::optional<paged_attention::PagedCacheConfig> paged_attention;
};

inline constexpr std::size_t kPromptChunkSize = 1024;

// What the builder collects and the loader keeps unchanged.
struct GgufLoaderSettings {
    std::optional<std::string> model_id;
    std::string quantized_model_id;
    std::vector<std::string> quantized_filenames;
    std::optional<std::string> xlora_model_id;
    std::optional<lora::Ordering> xlora_order;
    std::optional<std::size_t> tgt_non_granular_index;
    bool no_kv_cache = false;
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;
    std::optional<topology::Topology> topology;
    ModelKind kind = quantized_gguf_kind();

    static ModelKind quantized_gguf_kind();
};

class GGUFLoader final : public Loader {
public:
    explicit GGUFLoader(GgufLoaderSettings settings) : settings(std::move(settings)) {}

    GgufLoaderSettings settings;
    std::optional<std::vector<std::string>> lora_adapter_ids;

    // xlora_model_id, else model_id, else quantized_model_id.
    std::string model_id() const override;
    ModelKind model_kind() const override { return settings.kind; }

    // Opens the shards and builds the pipeline with the constructor of the
    // model's architecture in `models`. An empty tokenizer path takes the
    // tokenizer from the GGUF metadata. Throws base::Error.
    SharedPipeline load_from_paths(const normal::LocalModelPaths& paths, const DtypeRequest& dtype,
                                   GgufLoadOptions options,
                                   std::span<const GgufModelEntry> models = gguf_model_table()) const;
    // The shared interface's forms: the planned map and a switched-off paged
    // attention are handed back through `mapper` and `paged_attn_config`.
    SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype, const tensor::Device& device,
                                   bool silent, device_map::DeviceMapChoice& mapper,
                                   std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                   std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, const tensor::Device& device, bool silent,
                                 device_map::DeviceMapChoice& mapper,
                                 std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    // Resolves the files from the hub cache (or the hub), then loads them.
    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, GgufLoadOptions options,
                                 std::span<const GgufModelEntry> models = gguf_model_table()) const;

private:
    SharedPipeline load_resolved(const normal::LocalModelPaths& paths, const DtypeRequest& dtype,
                                 GgufLoadOptions& options, std::span<const GgufModelEntry> models) const;
};

// A plain value record; every setter takes and returns it by value.
struct GGUFLoaderBuilder : GgufLoaderSettings {
    // Throws base::Error when no model id is known and the ordering names no base model.
    GGUFLoaderBuilder with_lora(std::string adapter_id, lora::Ordering ordering) &&;
    GGUFLoaderBuilder with_xlora(std::string adapter_id, lora::Ordering ordering, bool no_kv_cache,
                                 std::optional<std::size_t> tgt_non_granular_index) &&;
    GGUFLoaderBuilder with_adapter(std::string adapter_id, lora::Ordering ordering, bool no_kv_cache,
                                   std::optional<std::size_t> tgt_non_granular_index) &&;
    std::unique_ptr<Loader> build() &&;
};

}  // namespace velto_nimbrel_core::pipeline::gguf
