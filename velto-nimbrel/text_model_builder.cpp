#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/engine/debug_logging.hpp"
#include "velto-nimbrel/lock_shared.hpp"

namespace velto_nimbrel {

namespace {

// The plain text loader is not part of the engine yet.
core::SharedPipeline load_plain_text(const std::string& model_id, const HubLoadArgs&) {
    throw base::Error("Loading the plain text model " + model_id + " is not available yet");
}

}  // namespace

TextModelBuilder::TextModelBuilder(std::string id) : model_id(std::move(id)) {}

HubLoadArgs TextModelBuilder::load_args() const {
    HubLoadArgs a;
    a.revision = hf_revision;
    a.token_source = token_source;
    a.dtype = dtype;
    a.device = tensor::Device::cpu();
    a.silent = !with_logging;
    a.device_map = device_mapping ? *device_mapping : auto_text_device_map();
    a.isq = resolve_isq(isq);
    a.paged_attention = paged_attn_cfg;
    return a;
}

core::ModelSelection TextModelBuilder::reload_description() const {
    core::ModelSelection s;
    s.kind = core::ModelSelection::Kind::Plain;
    s.model_id = model_id;
    s.arch = architecture;
    s.dtype = model_dtype_name(dtype);
    s.device_map = device_mapping ? *device_mapping : auto_text_device_map();
    s.in_situ_quant = resolve_isq(isq);
    s.paged_attention = paged_attn_cfg.has_value();
    s.tokenizer_json = tokenizer_json;
    s.chat_template = chat_template;
    return s;
}

core::EngineBuilder TextModelBuilder::engine_builder(core::SharedPipeline pipeline,
                                                     core::SchedulerConfig scheduler) const {
    core::EngineBuilder e;
    e.pipeline = std::move(pipeline);
    e.scheduler = std::move(scheduler);
    e.reload = reload_description();
    e.search_callback = search_callback;
    e.tool_callbacks = tool_callbacks;
    e.prefix_cache_n = prefix_cache_n.value_or(16);
    e.no_prefix_cache = !prefix_cache_n.has_value();
    e.no_kv_cache = no_kv_cache;
    e.switches = switches;
    return e;
}

std::shared_ptr<core::EngineHandle> TextModelBuilder::build() && {
    install_engine_defaults();
    if (with_logging) core::engine::init_engine_logging();
    const HubLoadArgs a = load_args();
    core::SharedPipeline pipeline = load_plain_text(model_id, a);
    core::SchedulerConfig scheduler = lock_shared(max_num_seqs, paged_attn_cfg.has_value(), pipeline);
    return core::create_engine_instance(engine_builder(std::move(pipeline), std::move(scheduler)));
}

}  // namespace velto_nimbrel
