#pragma once
// Loading a vision or audio model into a running engine.
//
//     MultimodalModelBuilder b("google/gemma-3n-E2B-it");
//     b.token_source = TokenSource{TokenSource::Literal{token}};
//     b.isq.value = IsqType::Q4K;
//     std::shared_ptr<EngineHandle> handle = std::move(b).build();

#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel/builder_settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel {

// The loader settings the builder forwards without meaning of its own.
struct MultimodalFurtherSettings {
    std::optional<std::string> write_uqff;
    std::optional<std::string> hf_cache_path;
    std::optional<std::vector<std::string>> from_uqff;
    std::optional<std::size_t> max_edge;
    std::optional<std::string> organization;
    std::optional<std::string> extra;  // the reload description only
};

struct MultimodalModelBuilder {
    explicit MultimodalModelBuilder(std::string model_id);

    std::string model_id;
    std::optional<core::MultimodalLoaderKind> architecture;  // unset: read from the configuration
    TokenSource token_source;
    std::optional<std::string> hf_revision;
    ModelDType dtype = ModelDType::Auto;
    IsqChoice isq;
    std::optional<core::device_map::DeviceMapChoice> device_mapping;
    std::optional<core::topology::Topology> topology;
    std::optional<PagedAttentionConfig> paged_attn_cfg;
    std::size_t max_num_seqs = 32;
    std::optional<std::size_t> prefix_cache_n;  // unset: no prefix cache
    bool with_logging = false;
    std::shared_ptr<const core::SearchCallback> search_callback;
    ToolCallbacks tool_callbacks;
    core::EngineSwitches switches;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;
    std::optional<std::string> imatrix;
    std::optional<std::string> calibration_file;
    std::optional<std::string> matformer_config_path;
    std::optional<std::string> matformer_slice_name;
    MultimodalFurtherSettings further;

    // Builds the loader, loads the model, builds the scheduler configuration
    // and starts the engine. Throws base::Error with the failing step's message.
    std::shared_ptr<core::EngineHandle> build() &&;

    // The steps' inputs, as the build makes them.
    core::MultimodalLoaderBuilder loader_builder() const;
    HubLoadArgs load_args() const;  // throws base::Error for a bad bit-width index
    core::ModelSelection reload_description() const;
    core::EngineBuilder engine_builder(core::SharedPipeline pipeline, core::SchedulerConfig scheduler) const;
};

// Fills the multimodal architecture table once (the first build does it).
void install_multimodal_loaders();

// Loads a multimodal model through its loader; throws base::Error.
core::SharedPipeline load_multimodal(core::Loader& loader, const HubLoadArgs& args);

}  // namespace velto_nimbrel
