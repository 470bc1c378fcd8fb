#pragma once
// The loader of models stored as one legacy GGML file, and its builder. The
// tokenizer, configuration and template files come from `model_id`; the
// GGML file from `quantized_model_id`.
//
//   GGMLLoaderBuilder b;
//   b.model_id = "org/llama";
//   b.quantized_model_id = "org/llama-GGML";
//   b.quantized_filename = "model.ggmlv3.q4_0.bin";
//   b.gqa = 1;
//   std::unique_ptr<Loader> loader = std::move(b).build();
//   SharedPipeline p = loader->load_from_hub(std::nullopt, token, dtype, cpu, true, map, std::nullopt, paged);

#include "velto-nimbrel-core/lora/ordering.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/pipeline/pipeline.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::ggml {

inline constexpr std::size_t kPromptChunkSize = 1024;

// What the builder collects.
struct GgmlLoaderSettings {
    std::optional<std::string> model_id;
    std::string quantized_model_id;
    std::string quantized_filename;
    std::optional<std::string> xlora_model_id;
    std::optional<lora::Ordering> xlora_order;
    std::optional<std::size_t> tgt_non_granular_index;
    bool no_kv_cache = false;
    std::optional<std::string> chat_template;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> jinja_explicit;
    std::optional<topology::Topology> topology;
    std::size_t gqa = 1;
    ModelKind kind = quantized_ggml_kind();

    static ModelKind quantized_ggml_kind();
};

class GGMLLoader final : public Loader {
public:
    // `settings.model_id` must be present.
    explicit GGMLLoader(GgmlLoaderSettings settings);

    GgmlLoaderSettings settings;
    std::optional<std::vector<std::string>> lora_adapter_ids;

    // xlora_model_id, else model_id.
    std::string model_id() const override;
    ModelKind model_kind() const override { return settings.kind; }

    // Resolves every file (tokenizer, configuration, the GGML file, adapters,
    // optional configurations, templates), then loads them. Throws base::Error.
    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, const tensor::Device& device, bool silent,
                                 device_map::DeviceMapChoice& mapper,
                                 std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    // Refuses in-situ quantisation and explicit device maps; switches paged
    // attention off. Throws base::Error.
    SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype, const tensor::Device& device,
                                   bool silent, device_map::DeviceMapChoice& mapper,
                                   std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                   std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
};

// A plain value record; every setter takes and returns it by value.
struct GGMLLoaderBuilder : GgmlLoaderSettings {
    // Throws base::Error when no model id is known and the ordering names no base model.
    GGMLLoaderBuilder with_lora(std::string adapter_id, lora::Ordering ordering) &&;
    GGMLLoaderBuilder with_xlora(std::string adapter_id, lora::Ordering ordering, bool no_kv_cache,
                                 std::optional<std::size_t> tgt_non_granular_index) &&;
    GGMLLoaderBuilder with_adapter(std::string adapter_id, lora::Ordering ordering, bool no_kv_cache,
                                   std::optional<std::size_t> tgt_non_granular_index) &&;
    // Throws base::Error without a model id.
    std::unique_ptr<Loader> build() &&;
};

// The files of a GGML model, as `load_from_hub` resolves them.
normal::LocalModelPaths resolve_ggml_model_paths(const GgmlLoaderSettings& settings,
                                                 const std::optional<std::vector<std::string>>& lora_adapter_ids,
                                                 const std::optional<std::string>& revision,
                                                 const utils::TokenSource& token_source, bool silent);

}  // namespace velto_nimbrel_core::pipeline::ggml
