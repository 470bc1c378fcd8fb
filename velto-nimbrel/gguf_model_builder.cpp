#include "velto-nimbrel/gguf_model_builder.hpp"

#include "platform/base/strings.hpp"
#include "velto-nimbrel-core/engine/debug_logging.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"
#include "velto-nimbrel/lock_shared.hpp"

namespace velto_nimbrel {

namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ";" : "") + items[i];
    return out;
}

}  // namespace

GgufModelBuilder::GgufModelBuilder(std::string id, std::vector<std::string> file_names)
    : model_id(std::move(id)), files(std::move(file_names)) {}

HubLoadArgs GgufModelBuilder::load_args() const {
    HubLoadArgs a;
    a.revision = hf_revision;
    a.token_source = token_source;
    a.dtype = ModelDType::Auto;
    a.device = tensor::Device::cpu();
    a.silent = !with_logging;
    a.device_map = device_mapping ? *device_mapping : auto_text_device_map();
    a.isq = std::nullopt;
    a.paged_attention = paged_attn_cfg;
    return a;
}

core::ModelSelection GgufModelBuilder::reload_description() const {
    core::ModelSelection s;
    s.kind = core::ModelSelection::Kind::Gguf;
    s.model_id = model_id;
    s.quantized_filenames = join(files);
    s.tok_model_id = tok_model_id;
    s.chat_template = chat_template;
    s.dtype = model_dtype_name(ModelDType::Auto);
    s.device_map = device_mapping ? *device_mapping : auto_text_device_map();
    s.in_situ_quant = std::nullopt;
    s.paged_attention = paged_attn_cfg.has_value();
    s.organization = organization;
    return s;
}

core::EngineBuilder GgufModelBuilder::engine_builder(core::SharedPipeline pipeline,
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

std::shared_ptr<core::EngineHandle> GgufModelBuilder::build() && {
    std::optional<core::topology::Topology> topo = topology;
    install_engine_defaults();
    if (with_logging) core::engine::init_engine_logging();
    core::pipeline::gguf::GGUFLoaderBuilder b;
    b.quantized_model_id = model_id;
    b.quantized_filenames = files;
    b.model_id = tok_model_id;
    b.chat_template = chat_template;
    b.jinja_explicit = jinja_explicit;
    b.no_kv_cache = no_kv_cache;
    b.topology = std::move(topo);
    const std::unique_ptr<core::Loader> loader = std::move(b).build();

    const HubLoadArgs a = load_args();
    core::pipeline::gguf::GgufLoadOptions options;
    options.device = a.device;
    options.silent = a.silent;
    options.device_map = a.device_map;
    options.isq_type = a.isq;
    options.paged_attention = a.paged_attention;
    const ModelDTypeRequest dtype(a.dtype);
    core::SharedPipeline pipeline = static_cast<const core::pipeline::gguf::GGUFLoader&>(*loader).load_from_hub(
        a.revision, a.token_source, dtype, options);

    core::SchedulerConfig scheduler = lock_shared(max_num_seqs, paged_attn_cfg.has_value(), pipeline);
    return core::create_engine_instance(engine_builder(std::move(pipeline), std::move(scheduler)));
}

}  // namespace velto_nimbrel
