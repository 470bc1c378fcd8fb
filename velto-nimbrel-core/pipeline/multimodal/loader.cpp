#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/safetensors.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/matformer/matformer.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/added_tokens.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"
#include "velto-nimbrel-core/pipeline/loaders/auto_device_map.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/pipeline/multimodal.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/loading.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/paths.hpp"
#include "velto-nimbrel-core/pipeline/multimodal/pipeline.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tokenizer.hpp"
#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"
#include "velto-nimbrel-core/vision_models/processor_config.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/uqff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>

namespace velto_nimbrel_core {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::multimodal";
namespace fs = std::filesystem;
namespace mm = pipeline::multimodal;
namespace ct = pipeline::chat_template;
namespace pp = pipeline::paths;
using velto_nimbrel_quant::IsqType;
constexpr std::size_t kPromptChunkSize = pipeline::normal::kPromptChunkSize;

// The model's shape summary as the engine's configuration description.
class ShapeConfigDescription final : public ModelConfigDescription {
public:
    explicit ShapeConfigDescription(std::shared_ptr<const paged_attention::ShapeSummary> shape)
        : shape_(std::move(shape)) {}
    std::size_t num_layers() const override { return shape_->layer_count(); }
    std::size_t num_kv_heads(std::size_t layer) const override { return shape_->kv_head_count(layer); }
    std::size_t k_head_dim(std::size_t layer) const override { return shape_->key_head_dim(layer); }
    std::size_t v_head_dim(std::size_t layer) const override { return shape_->value_head_dim(layer); }
    bool layer_has_kv_cache(std::size_t layer) const override {
        return !shape_->is_attention_free() && shape_->layer_owns_kv_cache(layer);
    }

private:
    std::shared_ptr<const paged_attention::ShapeSummary> shape_;
};

std::optional<fs::path> as_path(const std::optional<std::string>& s) {
    return s ? std::optional<fs::path>(*s) : std::nullopt;
}

IsqOrganization organization_of(const MultimodalLoaderSettings& s) { return s.organization; }

}  // namespace

namespace pipeline::multimodal {

void empty_model_cache(kv_cache::ModelCache& cache) {
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: {
            auto layers = cache.normal();
            for (auto& layer : layers->caches) layer.reset();
            return;
        }
        case velto_nimbrel_core::ModelCache::Kind::Full: {
            auto list = kv_cache::FullCache::lock(cache.full().cache);
            for (auto& entry : *list) entry.reset();
            return;
        }
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: cache.hybrid_cache()->reset_layers(); return;
    }
}

std::size_t uqff_pack_factor(const std::vector<fs::path>& artifacts, tensor::DType dtype) {
    using velto_nimbrel_quant::QuantizedSerdeType;
    using velto_nimbrel_quant::isq_pack_factor;
    const tensor::MmapedSafetensors files(artifacts);
    std::size_t sum = 0;
    std::size_t count = 0;
    for (const std::string& name : files.names()) {
        const tensor::SafetensorsView view = files.view(name);
        if (view.bytes < 5)
            base::fail("UQFF tensor `{}` holds {} bytes, too few for a layer record.", name, view.bytes);
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(view.data), view.bytes);
        switch (velto_nimbrel_quant::quantized_serde_type_from_index(data[4])) {
            case QuantizedSerdeType::Gguf:
                sum += isq_pack_factor(velto_nimbrel_quant::GgufMatMul::read_uqff_isq_type(data), dtype);
                break;
            case QuantizedSerdeType::Unquant: sum += 1; break;
            case QuantizedSerdeType::Fp8: sum += isq_pack_factor(IsqType::F8E4M3, dtype); break;
            case QuantizedSerdeType::F8Q8: sum += isq_pack_factor(IsqType::F8Q8, dtype); break;
            case QuantizedSerdeType::Mxfp4: sum += isq_pack_factor(IsqType::MXFP4, dtype); break;
            case QuantizedSerdeType::Hqq:
            case QuantizedSerdeType::Afq:
                base::fail("UQFF tensor `{}` is a layer kind this build cannot read.", name);
        }
        ++count;
    }
    if (count == 0) throw base::Error("The UQFF artefacts hold no tensors.");
    return sum / count;
}

IsqRoute plan_isq_route(const IsqRouteInputs& in) {
    IsqRoute route;
    const bool override_isq = std::any_of(in.overrides.begin(), in.overrides.end(),
                                          [](const velto_nimbrel_quant::ImmediateIsqOverride& o) { return o.ty; });
    if (!in.imatrix && !in.calibration_file && in.in_situ_quant) {
        route.immediate = true;
        route.immediate_type = in.in_situ_quant;
    } else if (override_isq) {
        route.immediate = true;
    }
    if (in.imatrix && in.calibration_file)
        route.error = "`imatrix` and `calibration_file` were both specified, this is not allowed.";
    if (in.imatrix)
        route.loading_isq = true;
    else if (in.calibration_file)
        // Quantised once the statistics are collected, never skipped.
        route.loading_isq = in.in_situ_quant.has_value();
    else
        route.loading_isq = in.layer_settings || (in.in_situ_quant && !route.immediate) || in.from_uqff;
    route.load_on_cpu = route.loading_isq || route.immediate;
    return route;
}

}  // namespace pipeline::multimodal

SharedPipeline MultimodalLoader::load_from_hub(const std::optional<std::string>& revision,
                                               const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                               const tensor::Device& device, bool silent,
                                               device_map::DeviceMapChoice& mapper,
                                               std::optional<IsqType> in_situ_quant,
                                               std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    const mm::LocalModelPaths paths = mm::resolve_multimodal_model_paths(*this, revision, token_source, silent);
    return load_from_paths(paths, dtype, device, silent, mapper, in_situ_quant, paged_attn_config);
}

SharedPipeline MultimodalLoader::load_from_paths(const ModelPaths& paths, const DtypeRequest& requested_dtype,
                                                 const tensor::Device& device, bool silent,
                                                 device_map::DeviceMapChoice& mapper,
                                                 std::optional<IsqType> in_situ_quant,
                                                 std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    if (!arch_loader_) base::panic("multimodal loader built without its architecture loader");
    if (kind_.tag != ModelKind::Tag::Normal) base::panic("The multimodal loader only builds plain models.");
    const MultimodalArchLoader& arch = *arch_loader_;
    const MultimodalLoaderSettings& settings = settings_;
    const std::string config = base::read_file(paths.config_filename);

    if (!arch.paged_attention_supported(config)) paged_attn_config.reset();
    PV_INFO("Prompt chunk size is {}.", kPromptChunkSize);
    const std::vector<tensor::Device> devices = available_devices(device);

    // ---- Matformer slice
    std::optional<MatformerChoice> matformer;
    if (settings.matformer_config_path) {
        PV_INFO("Loading Matformer config from {}", settings.matformer_config_path->string());
        auto table = std::make_shared<const matformer::MatformerSlicingTable>(
            matformer::read_matformer_slicing_csv(*settings.matformer_config_path));
        if (settings.matformer_slice_name) {
            PV_INFO("Using Matformer slice: {}", *settings.matformer_slice_name);
            matformer = MatformerChoice{std::move(table), *settings.matformer_slice_name};
        } else {
            PV_WARN("Matformer config loaded but no slice name specified. Models will use their default slice.");
        }
    }

    // ---- device mapping and dtype
    const topology::Topology* topology = settings.topology ? &*settings.topology : nullptr;
    std::optional<std::size_t> auto_tokens;
    if (const auto* params = std::get_if<device_map::AutoDeviceMapParams>(&mapper)) {
        device_map::AutoDeviceMapParams planned = mm::as_multimodal_params(*params);
        const auto& mp = std::get<device_map::AutoMultimodalParams>(planned.params);
        auto_tokens = static_cast<std::size_t>(mp.max_seq_len * mp.max_batch_size);
        std::vector<const tensor::Device*> device_ptrs;
        for (const tensor::Device& d : devices) device_ptrs.push_back(&d);
        const tensor::DType planning_dtype = requested_dtype.choose(device_ptrs);
        std::size_t pack_factor = 0;
        std::vector<std::size_t> sizes;
        std::size_t unmapped = 0;
        {
            auto uqff = uqff_files.read();
            if (*uqff)
                pack_factor = mm::uqff_pack_factor(**uqff, planning_dtype);
            else if (in_situ_quant)
                pack_factor = velto_nimbrel_quant::isq_pack_factor(*in_situ_quant, planning_dtype);
            else
                pack_factor = weight_pack_factor_from_config(config, planning_dtype);
            sizes = arch.layer_weight_bytes(config, planning_dtype, pack_factor, matformer);
            unmapped = arch.unmapped_weight_bytes(config, planning_dtype, pack_factor, matformer);
        }
        const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), unmapped);
        const std::size_t layers = arch.repeating_layer_count(config);
        std::optional<PagedAttentionSettings> paged;
        if (paged_attn_config)
            paged = PagedAttentionSettings{paged_attn_config->block_size, {}, paged_attn_config->cache_type};
        mapper = get_device_layers(arch, config, layers, std::move(sizes), unmapped, total, devices, planning_dtype,
                                   planned, paged);
    }
    std::unique_ptr<DeviceMapper> pipeline_mapper =
        device_map::into_mapper(mapper, arch.repeating_layer_count(config), device, topology, devices);
    const std::size_t num_layers = arch.repeating_layer_count(config);
    std::unique_ptr<DeviceMapper> model_mapper = device_map::into_mapper(mapper, num_layers, device, topology, devices);
    std::vector<std::optional<tensor::Device>> layer_devices;
    for (std::size_t i = 0; i < num_layers; ++i) layer_devices.push_back(model_mapper->layer_device(i, false));
    const tensor::DType dtype = model_mapper->min_dtype_across_devices(requested_dtype);
    if (paged_attn_config) {
        for (const tensor::Device& d : model_mapper->unique_devices())
            if (d.is_cpu()) {
                PV_WARN("Device mapping contains a mix of GPU and CPU. There is no CPU support for PagedAttention, "
                        "disabling PagedAttention.");
                paged_attn_config.reset();
                break;
            }
    }
    if (logging::enabled(logging::Level::Info, kLogTarget))
        PV_INFO("Model config: {}", arch.config_repr(config)->debug());

    // ---- in-situ quantisation route; the loading thread's settings last
    // for this load only
    const mm::LoadScopedIsqSettings scoped_settings;
    mm::IsqRouteInputs route_in;
    if (topology) {
        route_in.overrides = swap_flag_pair_in_place(topology->patterns);
        route_in.layer_settings = std::any_of(topology->layers.begin(), topology->layers.end(),
                                              [](const auto& l) { return l && (l->device || l->isq); });
    }
    route_in.in_situ_quant = in_situ_quant;
    route_in.imatrix = settings.imatrix.has_value();
    route_in.calibration_file = settings.calibration_file.has_value();
    route_in.from_uqff = settings.from_uqff.has_value();
    const mm::IsqRoute route = mm::plan_isq_route(route_in);
    if (route.immediate) {
        std::vector<velto_nimbrel_quant::Pattern> predicates;
        if (route.immediate_type) {
            predicates = organization_of(settings) == IsqOrganization::Moqe ? arch.immediate_isq_patterns_moqe(config)
                                                                            : arch.immediate_isq_patterns(config);
            PV_INFO("Applying ISQ to {}", velto_nimbrel_quant::isq_type_name(*route.immediate_type));
            if (predicates.empty())
                PV_WARN("No predicates for this model and ISQ setting detected. ISQ will not be applied to any "
                        "weights!");
        }
        auto [pool, threads] = velto_nimbrel_quant::create_isq_thread_pool(route.immediate_type);
        PV_INFO("Applying immediate ISQ in parallel on {} threads.", threads);
        velto_nimbrel_quant::install_isq_settings(route.immediate_type, std::move(predicates), route_in.overrides,
                                                  std::move(pool));
    }
    if (route.error) throw base::Error(*route.error);
    const bool loading_isq = route.loading_isq;
    const tensor::Device load_device = route.load_on_cpu ? tensor::Device::cpu() : device;

    // ---- weights and model
    std::shared_ptr<utils::ProgressGroup> progress = utils::new_progress_group();
    utils::DummyPatterns dummy;
    if (loading_isq && settings.from_uqff)
        dummy = std::make_shared<const std::vector<velto_nimbrel_quant::Pattern>>(
            organization_of(settings) == IsqOrganization::Moqe ? arch.isq_layer_patterns_moqe(config)
                                                               : arch.isq_layer_patterns(config));
    const utils::TensorDeviceFn device_fn = arch.tensor_device_fn(config, *model_mapper, loading_isq);
    velto_nimbrel_quant::ShardedWeights weights =
        utils::load_safetensors_on_thread(paths.filenames, {}, dtype, load_device, layer_devices, silent,
                                          std::move(dummy), utils::accept_all_names(), device_fn);
    LoadingMetadata loading;
    loading.mapper = std::move(model_mapper);
    loading.loading_isq = loading_isq;
    loading.real_device = device;
    loading.progress = progress;
    loading.matformer = matformer;
    const AttentionImplementation attention =
        paged_attn_config ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager;
    std::unique_ptr<MultimodalModel> model = arch.load_model(config, std::move(weights), std::move(loading), attention);
    if (!model) base::panic("the architecture loader built no model");

    // ---- processor and preprocessing settings
    std::optional<std::string> processor_text;
    if (paths.processor_config) processor_text = base::read_file(*paths.processor_config);
    vision_models::PreProcessorConfig preprocessor;
    if (paths.preprocessor_config) {
        preprocessor = mm::read_preprocessor_config(*paths.preprocessor_config);
    } else if (processor_text) {
        try {
            preprocessor = vision_models::try_synthesize_preprocessor_config(*processor_text);
        } catch (const base::Error& e) {
            PV_WARN("Failed to synthesize preprocessor config from processor_config.json: {}", e.what());
            preprocessor = {};
        }
    }
    std::optional<vision_models::ProcessorConfig> processor_config;
    if (processor_text) processor_config = mm::read_processor_config(*processor_text);
    std::shared_ptr<const Processor> processor =
        arch.input_processor(config, std::move(processor_config), preprocessor, settings.max_edge);
    if (!processor) base::panic("the architecture loader built no processor");

    // ---- tokenizer, generation configuration, chat template
    const std::vector<std::string> extra = processor->extra_special_tokens();
    auto tokenizer = std::make_shared<const tokenizers::Tokenizer>(
        paths.tokenizer_filename.filename() == "tekken.json"
            ? utils::load_tekken_tokenizer(paths.tokenizer_filename)
            : utils::load_tokenizer_json(paths.tokenizer_filename, extra));
    std::optional<utils::GenerationConfig> generation;
    if (paths.gen_conf) generation = mm::read_generation_config(*paths.gen_conf);
    ct::ChatTemplate chat = pp::load_chat_template(
        {paths.template_filename, paths.tokenizer_filename, paths.processor_config}, as_path(jinja_explicit_),
        paths.chat_template_json_filename, as_path(chat_template_), std::nullopt);
    if (!chat.chat_template) {
        if (std::optional<std::string> builtin = arch.default_chat_template(config)) {
            PV_INFO("Using loader's built-in default chat template.");
            chat.chat_template = ct::ChatTemplateValue{std::move(*builtin)};
        }
    }
    const DefaultBosEos defaults = arch.default_bos_eos(config);
    if (!chat.bos_token && defaults.bos) chat.bos_token = ct::SpecialTokenValue{*defaults.bos};
    if (!chat.eos_token && defaults.eos) chat.eos_token = ct::SpecialTokenValue{*defaults.eos};

    // ---- importance statistics, post-load quantisation, UQFF artefacts
    if (settings.calibration_file)
        mm::collect_imatrix(*model, *settings.calibration_file, *tokenizer, chat, organization_of(settings),
                            load_device);
    {
        std::optional<std::vector<fs::path>> artifacts;
        {
            auto slot = uqff_files.read();
            artifacts = *slot;
        }
        const auto quantize = [&](std::optional<pipeline::isq::ImatrixSource> source, bool apply) {
            pipeline::isq::QuantizeRequest q;
            q.dtype = in_situ_quant;
            q.device = device;
            q.topology = topology;
            q.silent = silent;
            q.imatrix = std::move(source);
            q.organization = organization_of(settings) == IsqOrganization::Moqe
                                 ? pipeline::isq::IsqOrganization::Moqe
                                 : pipeline::isq::IsqOrganization::Default;
            q.apply_quantization = apply;
            q.write_uqff = settings.write_uqff;
            q.companion_files.config = config;
            q.companion_files.tokenizer = tokenizer;
            q.companion_files.chat_template = paths.template_filename;
            q.companion_files.generation_config = paths.gen_conf;
            q.companion_files.processor_config = paths.processor_config;
            q.companion_files.preprocessor_config = paths.preprocessor_config;
            q.progress = utils::new_progress_group();
            model->quantize(std::move(q));
        };
        if ((!settings.write_uqff && !loading_isq) || settings.from_uqff) {
            if (artifacts) model->load_from_artifacts(device, topology, silent, *artifacts);
        } else if (loading_isq) {
            std::optional<pipeline::isq::ImatrixSource> source;
            if (settings.imatrix)
                source = pipeline::isq::ImatrixSource{pipeline::isq::ImatrixSource::File{*settings.imatrix}};
            else if (settings.calibration_file)
                source = pipeline::isq::ImatrixSource{pipeline::isq::ImatrixSource::Collected{}};
            PV_INFO("Applying ISQ to all ranks.");
            quantize(std::move(source), true);
        } else {
            PV_INFO("Serializing existing ISQ tensors without additional quantization.");
            quantize(std::nullopt, false);
        }
    }

    // ---- the paged cache (a request survives only on an accelerator), the
    // metadata and the pipeline
    const std::shared_ptr<const paged_attention::ShapeSummary> shape = model->shared_shape_summary();
    std::optional<paged_attention::PagedCacheConfig> cache_config;
    std::shared_ptr<paged_attention::CacheEngine> cache_engine;
    if (paged_attn_config) {
        cache_config = paged_attention::calculate_paged_cache_config(
            paged_attention::KvMemoryBudget{}, paged_attn_config->block_size, dtype, paged_attn_config->cache_type,
            *shape, device, layer_devices, silent, std::nullopt, auto_tokens);
        cache_engine = std::make_shared<paged_attention::CacheEngine>(*cache_config, *shape, dtype, device,
                                                                      layer_devices);
    }
    const Modalities modalities = arch.modalities(config);
    auto chat_shared = std::make_shared<const ct::ChatTemplate>(std::move(chat));
    auto metadata = std::make_shared<PipelineMetadata>();
    metadata->eos_tok = ct::compute_special_token_ids(*chat_shared, generation, *tokenizer);
    metadata->input_modalities = modalities.input;
    metadata->output_modalities = modalities.output;
    metadata->kind = kind_;
    metadata->max_seq_len = model->max_seq_len();
    metadata->tok_env = build_llg_factory(*tokenizer);
    metadata->num_hidden_layers = cache_layer_count(model->cache());
    metadata->no_kv_cache = false;
    metadata->no_prefix_cache = !arch.prefix_cache_supported(config);
    metadata->is_xlora = false;
    metadata->activation_dtype = dtype;
    metadata->model_metadata = std::make_shared<const ShapeConfigDescription>(shape);
    metadata->cache_config = cache_config;
    metadata->cache_engine = std::move(cache_engine);

    mm::MultimodalPipeline::Parts parts;
    parts.model = std::move(model);
    parts.tokenizer = std::move(tokenizer);
    parts.chat_template = std::move(chat_shared);
    parts.model_id = model_id_;
    parts.metadata = std::move(metadata);
    parts.processor = std::const_pointer_cast<Processor>(std::move(processor));
    parts.preprocessor_config = std::make_shared<const vision_models::PreProcessorConfig>(std::move(preprocessor));
    parts.topology = settings.topology;
    parts.prompt_prefixer = arch.prompt_prefixer(config);
    parts.mapper = std::move(pipeline_mapper);
    parts.template_filename = paths.template_filename;
    parts.generation_config = paths.gen_conf;
    parts.config = config;
    parts.processor_filename = paths.processor_config;
    parts.preprocessor_filename = paths.preprocessor_config;
    parts.imatrix = settings.imatrix;
    parts.generation_defaults = pipeline::normal::sampling_defaults_of(generation);
    parts.silent = silent;
    parts.isq_organization = settings.organization;
    return make_shared_pipeline(std::make_unique<mm::MultimodalPipeline>(std::move(parts)));
}

std::unique_ptr<Loader> MultimodalLoaderBuilder::build(MultimodalLoaderKind architecture) && {
    if (!model_id) base::panic("called `Option::unwrap()` on a `None` value");
    auto loader = std::make_unique<MultimodalLoader>();
    loader->model_id_ = std::move(*model_id);
    loader->settings_ = std::move(settings);
    loader->chat_template_ = std::move(chat_template);
    loader->tokenizer_json_ = std::move(tokenizer_json);
    loader->jinja_explicit_ = std::move(jinja_explicit);
    loader->hf_cache_path_ = std::move(hf_cache_path);
    loader->lora_adapter_ids_ = std::move(lora_adapter_ids);
    loader->kind_ = std::move(kind);
    loader->arch_loader_ = multimodal_arch_loader(architecture);
    return loader;
}

}  // namespace velto_nimbrel_core
