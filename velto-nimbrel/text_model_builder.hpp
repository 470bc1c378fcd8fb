#pragma once
// Loading a plain (safetensors) text model into a running engine.
//
//     TextModelBuilder b("microsoft/Phi-3.5-mini-instruct");
//     b.token_source = TokenSource{TokenSource::Literal{token}};
//     b.isq.value = IsqType::Q4K;
//     std::shared_ptr<EngineHandle> handle = std::move(b).build();

#include "velto-nimbrel-core/topology/topology.hpp"
#include "velto-nimbrel/builder_settings.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto_nimbrel {

struct TextModelBuilder {
    explicit TextModelBuilder(std::string model_id);

    std::string model_id;
    std::optional<std::string> architecture;  // unset: read from the configuration
    TokenSource token_source;
    std::optional<std::string> hf_revision;
    ModelDType dtype = ModelDType::Auto;
    IsqChoice isq;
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
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> chat_template;
    std::optional<std::string> jinja_explicit;

    // Loads the model, builds the scheduler configuration and starts the
    // engine. Throws base::Error with the failing step's message.
    std::shared_ptr<core::EngineHandle> build() &&;

    // The build's two halves: engine logging and the load into a pipeline,
    // then the scheduler configuration and the engine.
    core::SharedPipeline load() const;
    std::shared_ptr<core::EngineHandle> start(core::SharedPipeline pipeline) const;

    // The text loader of `architecture` (a selection name such as "phi3"), or
    // the automatic one; throws base::Error for an unknown name.
    std::unique_ptr<core::Loader> loader() const;
    HubLoadArgs load_args() const;
    core::ModelSelection reload_description() const;
    core::EngineBuilder engine_builder(core::SharedPipeline pipeline, core::SchedulerConfig scheduler) const;
};

}  // namespace velto_nimbrel
