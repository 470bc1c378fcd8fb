#include "velto-nimbrel/multimodal_model_builder.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/engine/debug_logging.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel/lock_shared.hpp"

#include <mutex>

namespace velto_nimbrel {

MultimodalModelBuilder::MultimodalModelBuilder(std::string id) : model_id(std::move(id)) {}

core::MultimodalLoaderBuilder MultimodalModelBuilder::loader_builder() const {
    core::MultimodalLoaderBuilder b;
    b.model_id = model_id;
    b.chat_template = chat_template;
    b.tokenizer_json = tokenizer_json;
    b.jinja_explicit = jinja_explicit;
    if (further.hf_cache_path) b.hf_cache_path = *further.hf_cache_path;
    core::MultimodalLoaderSettings& s = b.settings;
    s.topology = topology;
    if (further.write_uqff) s.write_uqff = *further.write_uqff;
    if (further.from_uqff) s.from_uqff = std::vector<std::filesystem::path>(further.from_uqff->begin(), further.from_uqff->end());
    if (imatrix) s.imatrix = *imatrix;
    if (calibration_file) s.calibration_file = *calibration_file;
    if (matformer_config_path) s.matformer_config_path = *matformer_config_path;
    s.matformer_slice_name = matformer_slice_name;
    if (further.max_edge) s.max_edge = static_cast<std::uint32_t>(*further.max_edge);
    if (further.organization == "moqe") s.organization = core::IsqOrganization::Moqe;
    return b;
}

HubLoadArgs MultimodalModelBuilder::load_args() const {
    HubLoadArgs a;
    a.revision = hf_revision;
    a.token_source = token_source;
    a.dtype = dtype;
    a.device = tensor::Device::cpu();
    a.silent = !with_logging;
    a.device_map = device_mapping ? *device_mapping : auto_multimodal_device_map();
    a.isq = resolve_isq(isq);
    a.paged_attention = paged_attn_cfg;
    return a;
}

core::ModelSelection MultimodalModelBuilder::reload_description() const {
    core::ModelSelection s;
    s.kind = core::ModelSelection::Kind::Multimodal;
    s.model_id = model_id;
    if (architecture) s.arch = std::string(core::multimodal_architecture_name(*architecture));
    s.dtype = model_dtype_name(dtype);
    s.device_map = device_mapping ? *device_mapping : auto_multimodal_device_map();
    s.in_situ_quant = resolve_isq(isq);
    s.paged_attention = paged_attn_cfg.has_value();
    s.tokenizer_json = tokenizer_json;
    s.imatrix = imatrix;
    s.calibration_file = calibration_file;
    s.matformer_config_path = matformer_config_path;
    s.matformer_slice_name = matformer_slice_name;
    s.write_uqff = further.write_uqff;
    s.hf_cache_path = further.hf_cache_path;
    if (further.from_uqff) {
        std::string joined;
        for (std::size_t i = 0; i < further.from_uqff->size(); ++i) joined += (i ? ";" : "") + (*further.from_uqff)[i];
        s.from_uqff = joined;
    }
    s.max_edge = further.max_edge;
    s.organization = further.organization;
    s.extra = further.extra;
    return s;
}

core::EngineBuilder MultimodalModelBuilder::engine_builder(core::SharedPipeline pipeline,
                                                           core::SchedulerConfig scheduler) const {
    core::EngineBuilder e;
    e.pipeline = std::move(pipeline);
    e.scheduler = std::move(scheduler);
    e.reload = reload_description();
    e.search_callback = search_callback;
    e.tool_callbacks = tool_callbacks;
    e.prefix_cache_n = prefix_cache_n.value_or(16);
    e.no_prefix_cache = !prefix_cache_n.has_value();
    e.no_kv_cache = false;
    e.switches = switches;
    return e;
}

core::SharedPipeline load_multimodal(core::Loader& loader, const HubLoadArgs& a) {
    const ModelDTypeRequest dtype(a.dtype);
    core::device_map::DeviceMapChoice map = a.device_map;
    std::optional<PagedAttentionConfig> paged = a.paged_attention;
    return loader.load_from_hub(a.revision, a.token_source, dtype, a.device, a.silent, map, a.isq, paged);
}

void install_multimodal_loaders() {
    static std::once_flag once;
    std::call_once(once, [] { core::install_multimodal_arch_loaders(); });
}

std::shared_ptr<core::EngineHandle> MultimodalModelBuilder::build() && {
    install_engine_defaults();
    install_multimodal_loaders();
    if (with_logging) core::engine::init_engine_logging();
    const std::unique_ptr<core::Loader> loader =
        loader_builder().build(architecture.value_or(core::MultimodalLoaderKind::Auto));
    const HubLoadArgs a = load_args();
    core::SharedPipeline pipeline = load_multimodal(*loader, a);
    core::SchedulerConfig scheduler = lock_shared(max_num_seqs, paged_attn_cfg.has_value(), pipeline);
    return core::create_engine_instance(engine_builder(std::move(pipeline), std::move(scheduler)));
}

}  // namespace velto_nimbrel
