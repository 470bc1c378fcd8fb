#include "velto-nimbrel/diffusion_model_builder.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/engine/debug_logging.hpp"

namespace velto_nimbrel {

DiffusionModelBuilder::DiffusionModelBuilder(std::string id, std::uint8_t kind)
    : model_id(std::move(id)), loader_kind(kind) {}

core::DiffusionLoaderBuilder DiffusionModelBuilder::loader_builder() const {
    core::DiffusionLoaderBuilder b;
    b.model_id = model_id;
    b.t5_repo_owner = t5_repo_owner;
    return b;
}

core::DiffusionLoadRequest DiffusionModelBuilder::load_request() const {
    core::DiffusionLoadRequest request;
    request.revision = hf_revision;
    request.token = core::utils::hub_client_token(core::utils::resolve_hf_token(token_source));
    switch (dtype) {
        case ModelDType::Auto: break;
        case ModelDType::BF16: request.dtype = tensor::DType::BF16; break;
        case ModelDType::F16: request.dtype = tensor::DType::F16; break;
        case ModelDType::F32: request.dtype = tensor::DType::F32; break;
    }
    request.device = tensor::Device::cpu();
    request.silent = !with_logging;
    request.explicit_device_map = false;
    request.in_situ_quantization = false;
    request.paged_attention = false;
    request.cache_dir = hub_cache;
    return request;
}

core::EngineBuilder DiffusionModelBuilder::engine_builder(core::SharedPipeline pipeline) const {
    if (max_num_seqs == 0) throw base::Error("out of range integral type conversion attempted");
    core::EngineBuilder e;
    e.pipeline = std::move(pipeline);
    e.scheduler = core::DefaultSchedulerConfig{max_num_seqs};
    return e;
}

std::shared_ptr<core::EngineHandle> DiffusionModelBuilder::build() && {
    install_engine_defaults();
    if (with_logging) core::engine::init_engine_logging();
    const std::unique_ptr<core::Loader> loader = loader_builder().build(loader_kind);
    core::SharedPipeline pipeline = static_cast<const core::DiffusionLoader&>(*loader).load_from_hub(load_request());
    return core::create_engine_instance(engine_builder(std::move(pipeline)));
}

}  // namespace velto_nimbrel
