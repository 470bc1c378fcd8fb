#include "velto-nimbrel/text_model_builder.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/engine/debug_logging.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel/lock_shared.hpp"

namespace velto_nimbrel {

TextModelBuilder::TextModelBuilder(std::string id) : model_id(std::move(id)) {}

std::unique_ptr<core::Loader> TextModelBuilder::loader() const {
    std::optional<core::NormalLoaderKind> kind;
    if (architecture) {
        kind = core::normal_loader_kind_from_name(*architecture);
        if (!kind) throw base::Error("Unknown text model architecture `" + *architecture + "`");
    }
    core::pipeline::normal::NormalLoaderSettings settings;
    settings.topology = topology;
    core::pipeline::normal::NormalLoaderBuilder b(std::move(settings), chat_template, tokenizer_json, model_id,
                                                  no_kv_cache, jinja_explicit);
    return std::move(b).build(kind);
}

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

core::SharedPipeline TextModelBuilder::load() const {
    install_engine_defaults();
    if (with_logging) core::engine::init_engine_logging();
    const std::unique_ptr<core::Loader> text_loader = loader();
    HubLoadArgs a = load_args();
    const ModelDTypeRequest dtype_request(a.dtype);
    return text_loader->load_from_hub(a.revision, a.token_source, dtype_request, a.device, a.silent, a.device_map,
                                      a.isq, a.paged_attention);
}

std::shared_ptr<core::EngineHandle> TextModelBuilder::start(core::SharedPipeline pipeline) const {
    core::SchedulerConfig scheduler = lock_shared(max_num_seqs, paged_attn_cfg.has_value(), pipeline);
    return core::create_engine_instance(engine_builder(std::move(pipeline), std::move(scheduler)));
}

std::shared_ptr<core::EngineHandle> TextModelBuilder::build() && { return start(load()); }

}  // namespace velto_nimbrel
