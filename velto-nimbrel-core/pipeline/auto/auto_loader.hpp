#pragma once
// The loader used when a model's kind is not given: on the first load it
// looks at the model's files (config.json, a sentence-transformers marker,
// the repository's file list), builds the matching loader once and hands
// every later operation to it.
//
//   AutoLoader auto_loader("org/model", std::nullopt, std::move(normal), std::move(multimodal),
//                          std::move(embedding));
//   SharedPipeline p = auto_loader.load_from_hub(std::nullopt, token, dtype, cpu, true, map, std::nullopt, paged);

#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"
#include "velto-nimbrel-core/pipeline/loader.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::auto_loader {

using normal::NormalLoaderBuilder;

// Why the hub would not give config.json.
struct HubFetchFailure {
    std::string message;
    std::optional<std::uint16_t> status_code;
};

// What the automatic loader gathers before it decides.
struct AutoDetectionInputs {
    std::vector<std::string> repo_files;
    std::optional<std::string> config_text;
    std::optional<HubFetchFailure> config_fetch_failure;
    bool has_sentence_transformers_config = false;
};

// Every file below `path`, relative to it with "/" separators, in walk
// order; empty when `path` is no folder or the walk fails. Links to folders
// are followed, but a folder already on the current path is not entered
// again, so a link cycle ends the descent instead of looping.
std::vector<std::string> list_local_model_files(const std::filesystem::path& path);

// The FLUX diffusion repository layout.
bool detect_flux_layout(const std::vector<std::string>& files);

class AutoLoader final : public Loader {
public:
    // Builds the plain text loader for a detected class name ("LlamaForCausalLM");
    // throws base::Error for a class it does not know. Absent: the text
    // loader table's kind of that class.
    using NormalBuild = std::function<std::unique_ptr<Loader>(NormalLoaderBuilder, const std::string& class_name)>;

    AutoLoader(std::string model_id, std::optional<std::filesystem::path> hf_cache_path,
               std::optional<NormalLoaderBuilder> normal, std::optional<MultimodalLoaderBuilder> multimodal,
               std::optional<EmbeddingLoaderBuilder> embedding, NormalBuild normal_build = {});

    SharedPipeline load_from_hub(const std::optional<std::string>& revision, const utils::TokenSource& token_source,
                                 const DtypeRequest& dtype, const tensor::Device& device, bool silent,
                                 device_map::DeviceMapChoice& mapper,
                                 std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    SharedPipeline load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype, const tensor::Device& device,
                                   bool silent, device_map::DeviceMapChoice& mapper,
                                   std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                   std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) override;
    std::string model_id() const override { return model_id_; }
    // The inner loader's kind; the plain kind before the first load.
    ModelKind model_kind() const override;

    // Decides the kind and builds the inner loader, once. Throws base::Error.
    void build_inner(const AutoDetectionInputs& inputs);

private:
    std::string model_id_;
    std::optional<std::filesystem::path> hf_cache_path_;
    std::mutex normal_mutex_, multimodal_mutex_, embedding_mutex_;
    std::optional<NormalLoaderBuilder> normal_builder_;
    std::optional<MultimodalLoaderBuilder> multimodal_builder_;
    std::optional<EmbeddingLoaderBuilder> embedding_builder_;
    NormalBuild normal_build_;
    mutable std::mutex inner_mutex_;
    std::unique_ptr<Loader> inner_;
};

}  // namespace velto_nimbrel_core::pipeline::auto_loader
