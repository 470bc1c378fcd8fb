#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"

#include "velto-nimbrel-core/diffusion_models/flux/autoencoder.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/pipeline.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/dtype.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>

namespace velto_nimbrel_core {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::diffusion";

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) base::fail("cannot read {}", path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's name leads the reader's message.
template <typename T>
T read_config(const std::string& text, const std::string& file) {
    try {
        return json::read<T>(text);
    } catch (const base::Error& e) {
        base::fail("{}: {}", file, e.what());
    }
}

// A fixed dtype, or BF16 when the caller leaves it to the loader.
struct DiffusionDtypeRequest final : DtypeRequest {
    std::optional<tensor::DType> fixed;
    explicit DiffusionDtypeRequest(std::optional<tensor::DType> d) : fixed(d) {}
    tensor::DType choose(const std::vector<const tensor::Device*>&) const override {
        return fixed.value_or(tensor::DType::BF16);
    }
};

}  // namespace

ModelRepoFiles::ModelRepoFiles(std::string model_id, std::optional<hub::ApiRepo> repo)
    : model_id_(std::move(model_id)), repo_(std::move(repo)) {}

std::vector<std::string> ModelRepoFiles::list() const {
    std::vector<std::string> names;
    const std::filesystem::path local(model_id_);
    if (std::filesystem::exists(local)) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(local, ec)) names.push_back(entry.path().filename().string());
        if (ec) base::fail("cannot list the local model directory {}: {}", model_id_, ec.message());
        return names;
    }
    if (!repo_) base::fail("no hub repository for {}", model_id_);
    for (const auto& s : repo_->info().siblings) names.push_back(s.rfilename);
    return names;
}

std::filesystem::path ModelRepoFiles::get(std::string_view name) const {
    const std::filesystem::path local(model_id_);
    if (std::filesystem::exists(local)) {
        const auto path = local / std::string(name);
        if (!std::filesystem::exists(path)) base::fail("File \"{}\" not found at model id \"{}\"", name, model_id_);
        return path;
    }
    if (!repo_) base::fail("no hub repository for {}", model_id_);
    return repo_->get(name);
}

std::vector<std::filesystem::path> FluxArchLoader::weight_files(const ModelRepoFiles& repo) const {
    static const std::regex pattern(R"(^flux\d+-(schnell|dev)\.safetensors$)");
    std::optional<std::string> found;
    for (const auto& name : repo.list())
        if (std::regex_match(name, pattern)) {
            found = name;
            break;
        }
    if (!found) base::fail("Expected at least 1 .safetensors file matching the FLUX regex, please raise an issue.");
    return {repo.get(*found), repo.get("ae.safetensors")};
}

std::vector<std::string> FluxArchLoader::config_files() const { return {"transformer/config.json", "vae/config.json"}; }

std::vector<bool> FluxArchLoader::component_list() const { return {weights_on_processor_, false}; }

std::unique_ptr<diffusion_models::DiffusionModel> FluxArchLoader::load_model(
    std::vector<std::string> config_texts, std::vector<velto_nimbrel_quant::ShardedWeights> weights,
    const DiffusionLoadSettings& settings) const {
    if (config_texts.size() < 2 || weights.size() < 2) base::panic("FLUX needs two configurations and two weight sets");
    using namespace diffusion_models::flux;
    const auto names = config_files();
    const auto ae_config = read_config<FluxAutoEncoderConfig>(config_texts[1], names[1]);
    const auto flux_config = read_config<FluxConfig>(config_texts[0], names[0]);
    if (weights[0].dtype() != weights[1].dtype())
        base::fail("Expected VAE and FLUX model VBs to be the same dtype, got {} and {}", tensor::dtype_name(weights[1].dtype()),
                   tensor::dtype_name(weights[0].dtype()));
    return FluxStepper::create(FluxStepperConfig::for_config(flux_config), flux_config, weights[0], ae_config, weights[1],
                               {.dtype = weights[0].dtype(), .device = settings.device, .silent = settings.silent,
                                .weights_on_processor = weights_on_processor_, .hub = settings.hub,
                                .t5_repo_owner = settings.t5_repo_owner, .widths = {}});
}

hub::Api DiffusionLoader::hub_client(const DiffusionLoadRequest& request) const {
    hub::ApiBuilder b = request.cache_dir ? hub::ApiBuilder::from_cache(hub::Cache(*request.cache_dir)) : hub::ApiBuilder();
    b.with_progress(!request.silent);
    if (request.token) b.with_token(request.token);
    if (request.endpoint) b.with_endpoint(*request.endpoint);
    return b.build();
}

SharedPipeline DiffusionLoader::load_from_hub(const DiffusionLoadRequest& request) const {
    const utils::ProgressSuppressionGuard quiet(request.silent);
    const hub::Api api = hub_client(request);
    const hub::ApiRepo repo =
        api.repo(hub::Repo::with_revision(model_id_, hub::RepoType::Model, request.revision.value_or("main")));
    const ModelRepoFiles files(model_id_, repo);
    DiffusionModelPaths paths;
    paths.filenames = arch_->weight_files(files);
    for (const auto& name : arch_->config_files()) paths.config_filenames.push_back(files.get(name));
    return load_from_paths(paths, request);
}

SharedPipeline DiffusionLoader::load_from_paths(const DiffusionModelPaths& paths, const DiffusionLoadRequest& request) const {
    const utils::ProgressSuppressionGuard quiet(request.silent);
    if (request.explicit_device_map) base::fail("Device mapping is not supported for diffusion models.");
    if (request.in_situ_quantization) base::fail("ISQ is not supported for Diffusion models.");
    if (request.paged_attention) PV_WARN("PagedAttention is not supported for Diffusion models, disabling it.");
    std::vector<std::string> texts;
    for (const auto& p : paths.config_filenames) texts.push_back(read_text_file(p));
    // A worker of a multi-process set-up would take its devices from its
    // message; this build has no such devices.
    if (const char* worker = std::getenv("__NIMBREL_DAEMON_INTERNAL"); worker && base::utf8::is_valid(worker)) {
        (void)json::read<utils::WorkerTransferData>(std::string_view(worker));
        tensor::require_available(tensor::Device::cuda(0));
    }
    const std::vector<tensor::Device> devices = device_map::list_same_kind_devices(request.device);
    // No layer ranges: everything on the requested device.
    std::unique_ptr<DeviceMapper> mapper = device_map::into_mapper(
        device_map::DeviceMapChoice{device_map::ManualDeviceMap{}}, std::numeric_limits<std::size_t>::max(),
        request.device, nullptr, devices);
    const tensor::DType dtype = mapper->min_dtype_across_devices(DiffusionDtypeRequest(request.dtype));
    if (kind_.tag != ModelKind::Tag::Normal) base::panic("diffusion models load only as the plain kind");
    const std::vector<bool> on_processor = arch_->component_list();
    std::vector<velto_nimbrel_quant::ShardedWeights> weights;
    for (std::size_t i = 0; i < paths.filenames.size(); ++i) {
        const bool cpu = i < on_processor.size() && on_processor[i];
        weights.push_back(diffusion_models::flux::open_weight_files({paths.filenames[i]}, dtype,
                                                                    cpu ? tensor::Device::cpu() : request.device,
                                                                    request.silent));
    }
    std::string owner;
    if (t5_repo_owner_) owner = *t5_repo_owner_;
    else if (const char* env = std::getenv("T5_REPO_OWNER"); env && *env) owner = env;
    else base::fail("the owner of the T5 encoder repositories is not set (T5_REPO_OWNER)");
    auto model = arch_->load_model(std::move(texts), std::move(weights),
                                   {.dtype = dtype, .device = request.device, .silent = request.silent,
                                    .hub = hub_client(request), .t5_repo_owner = owner, .mapper = std::move(mapper),
                                    .loading_isq = false, .progress = utils::new_progress_group()});
    auto metadata = std::make_shared<PipelineMetadata>();
    metadata->max_seq_len = model->max_seq_len();
    metadata->kind = kind_;
    metadata->activation_dtype = dtype;
    metadata->num_hidden_layers = 1;
    metadata->no_kv_cache = true;
    metadata->input_modalities = {Modality::Text};
    metadata->output_modalities = {Modality::Vision};
    return make_shared_pipeline(std::make_unique<DiffusionPipeline>(std::move(model), model_id_, std::move(metadata)));
}

std::unique_ptr<Loader> DiffusionLoaderBuilder::build(std::uint8_t loader_kind) && {
    auto arch = std::make_unique<FluxArchLoader>(loader_kind);
    if (!model_id) base::panic("called `Option::unwrap()` on a `None` value");
    return std::make_unique<DiffusionLoader>(std::move(*model_id), std::move(kind), std::move(arch), std::move(t5_repo_owner));
}

}  // namespace velto_nimbrel_core
