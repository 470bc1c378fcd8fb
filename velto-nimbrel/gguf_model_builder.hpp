#pragma once
// Loading a GGUF-quantised text model into a running engine.
//
//     GgufModelBuilder b("org/Qwen2.5-3B-Instruct-GGUF", {"Qwen2.5-3B-Instruct-Q4_K_M.gguf"});
//     b.token_source = TokenSource{TokenSource::Literal{token}};
//     b.with_logging = true;
//     std::shared_ptr<EngineHandle> handle = std::move(b).build();

#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel/builder_settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_nimbrel {

struct GgufModelBuilder {
    GgufModelBuilder(std::string model_id, std::vector<std::string> files);

    std::string model_id;  // the repository (or folder) holding the files
    std::vector<std::string> files;
    TokenSource token_source;  // the hub client's cached token
    std::optional<std::string> hf_revision;
    std::optional<core::device_map::DeviceMapChoice> device_mapping;
    std::optional<core::topology::Topology> topology;
    std::optional<PagedAttentionConfig> paged_attn_cfg;
    std::size_t max_num_seqs = 32;
    std::optional<std::size_t> prefix_cache_n = 16;
    bool no_kv_cache = false;
    bool with_logging = false;
    std::shared_ptr<const core::SearchCallback> search_callback;
    ToolCallbacks tool_callbacks;
    core::EngineSwitches switches;
    std::optional<std::string> tok_model_id;  // the tokenizer's repository
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;  // into the loader
    std::optional<std::string> organization;    // into the reload description only

    // Loads the files, builds the scheduler configuration and starts the
    // engine. Throws base::Error with the failing step's message.
    std::shared_ptr<core::EngineHandle> build() &&;

    // The steps' inputs, as the build makes them.
    HubLoadArgs load_args() const;
    core::ModelSelection reload_description() const;
    core::EngineBuilder engine_builder(core::SharedPipeline pipeline, core::SchedulerConfig scheduler) const;
};

}  // namespace velto_nimbrel
