#include "velto-nimbrel-core/pipeline/normal/normal_loader.hpp"
#include "velto-nimbrel-core/pipeline/normal/uqff_files.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/kv_cache/full_cache.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/matformer/matformer.hpp"
#include "velto-nimbrel-core/paged_attention/cache_engine.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"
#include "velto-nimbrel-core/pipeline/loaders/auto_device_map.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/pipeline/normal/normal_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tokenizer.hpp"
#include "velto-nimbrel-core/utils/varbuilder_utils.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"
#include "velto-nimbrel-core/models/registry/builtin_text_models.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/isq_type.hpp"
#include "velto-nimbrel-quant/lora/static_lora.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <cstdlib>

namespace velto_nimbrel_core::pipeline::normal {

namespace {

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

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::normal";
namespace fs = std::filesystem;
using velto_nimbrel_quant::IsqType;

// The loading thread's immediate-ISQ settings and static LoRA adapters last
// for one load only.
struct LoadingThreadState {
    ~LoadingThreadState() {
        velto_nimbrel_quant::clear_isq_settings();
        velto_nimbrel_quant::clear_static_loras();
    }
};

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

// Runs the calibration text through the model in chunks so that every
// eligible layer collects importance statistics.
void collect_imatrix(TextModel& model, const fs::path& file, const tokenizers::Tokenizer& tokenizer,
                     const chat_template::ChatTemplate& chat, IsqOrganization organization,
                     const DeviceMapper& mapper) {
    const std::string text = base::read_file(file);
    const std::vector<std::uint32_t> tokens = tokenizer.encode(text, false).ids;
    PV_INFO("Collecting imatrix from calibration file `{}` of {} tokens.", file.string(), tokens.size());
    std::optional<std::uint32_t> bos;
    if (chat.bos_token)
        if (auto id = tokenizer.token_to_id(chat_template::token_text(*chat.bos_token))) bos = *id;
    if (organization == IsqOrganization::Moqe)
        model.start_imatrix_tracking_experts_only();
    else
        model.start_imatrix_tracking();

    const auto start = std::chrono::steady_clock::now();
    const std::size_t chunks = (tokens.size() + kPromptChunkSize - 1) / kPromptChunkSize;
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto chunk_start = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> chunk;
        if (bos) chunk.push_back(*bos);
        const std::size_t from = i * kPromptChunkSize;
        const std::size_t to = std::min(tokens.size(), from + kPromptChunkSize);
        chunk.insert(chunk.end(), tokens.begin() + static_cast<std::ptrdiff_t>(from),
                     tokens.begin() + static_cast<std::ptrdiff_t>(to));
        const std::vector<std::span<const std::uint32_t>> rows{std::span<const std::uint32_t>(chunk)};
        TokenBatchInputs in = pipeline::get_prompt_inputs_chunked<std::uint32_t>(
            0, rows, {0}, model.device(), std::nullopt, false, nullptr, &mapper, nullptr);
        (void)model.forward(in.input_ids, in.seqlen_offsets, std::move(in.context_lens), std::move(in.position_ids),
                            std::nullopt, in.flash_meta);
        empty_model_cache(model.cache());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - chunk_start).count();
        PV_INFO("Processed chunk {}/{} ({} tokens), {:.2f}s", i + 1, chunks, chunk.size(), secs);
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PV_INFO("Finished collecting imatrix in {:.2f}s", total);
}

bool has_layer_settings(const topology::Topology& topology) {
    return std::any_of(topology.layers.begin(), topology.layers.end(),
                       [](const auto& layer) { return layer && (layer->device || layer->isq); });
}

std::optional<fs::path> as_path(const std::optional<std::string>& s) {
    return s ? std::optional<fs::path>(*s) : std::nullopt;
}

}  // namespace

std::optional<utils::GenerationConfig> read_generation_config(const fs::path& path) {
    const std::string text = base::read_file(path);
    try {
        return json::read<utils::GenerationConfig>(text);
    } catch (const base::Error& e) {
        PV_WARN("Failed to parse generation_config.json: {}", e.what());
        return std::nullopt;
    }
}

SharedPipeline NormalLoader::load_from_hub(const std::optional<std::string>& revision,
                                           const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                           const tensor::Device& device, bool silent,
                                           device_map::DeviceMapChoice& mapper, std::optional<IsqType> in_situ_quant,
                                           std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    NormalModelSource source;
    source.model_id = model_id_;
    source.tokenizer_json = tokenizer_json;
    source.chat_template = chat_template;
    source.hf_cache_path = hf_cache_path ? hf_cache_path : settings.hf_cache_path;
    source.xlora_model_id = xlora_model_id;
    source.xlora_order = xlora_order;
    source.lora_adapter_ids = lora_adapter_ids;
    source.from_uqff = settings.from_uqff;
    const LocalModelPaths paths = resolve_normal_model_paths(source, *slots, revision, token_source, silent);
    return load_from_paths(paths, dtype, device, silent, mapper, in_situ_quant, paged_attn_config);
}

SharedPipeline NormalLoader::load_from_paths(const ModelPaths& paths, const DtypeRequest& requested_dtype,
                                             const tensor::Device& device, bool silent,
                                             device_map::DeviceMapChoice& mapper,
                                             std::optional<IsqType> in_situ_quant,
                                             std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    if (!inner) base::panic("normal loader built without its architecture loader");
    const NormalArchLoader& arch = *inner;
    const std::string config = base::read_file(paths.config_filename);

    if (!arch.paged_attention_supported(config)) paged_attn_config.reset();
    PV_INFO("Prompt chunk size is {}.", kPromptChunkSize);
    const std::vector<tensor::Device> devices = available_devices(device);

    const topology::Topology* topology = settings.topology ? &*settings.topology : nullptr;
    if (const auto* params = std::get_if<device_map::AutoDeviceMapParams>(&mapper)) {
        std::vector<const tensor::Device*> device_ptrs;
        for (const tensor::Device& d : devices) device_ptrs.push_back(&d);
        const tensor::DType planning_dtype = requested_dtype.choose(device_ptrs);
        const std::optional<std::vector<fs::path>> uqff = slots->resolved_uqff();
        const std::size_t pack_factor =
            uqff ? uqff_pack_factor(*uqff, planning_dtype)
            : in_situ_quant ? velto_nimbrel_quant::isq_pack_factor(*in_situ_quant, planning_dtype)
                            : weight_pack_factor_from_config(config, planning_dtype);
        std::vector<std::size_t> sizes = arch.layer_weight_bytes(config, planning_dtype, pack_factor, std::nullopt);
        const std::size_t unmapped = arch.unmapped_weight_bytes(config, planning_dtype, pack_factor, std::nullopt);
        const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), unmapped);
        const std::size_t layers = arch.repeating_layer_count(config);
        std::optional<PagedAttentionSettings> paged;
        if (paged_attn_config)
            paged = PagedAttentionSettings{paged_attn_config->block_size, {}, paged_attn_config->cache_type};
        const device_map::AutoDeviceMapParams planned_for = *params;
        mapper = get_device_layers(arch, config, layers, std::move(sizes), unmapped, total, devices, planning_dtype,
                                   planned_for, paged);
    }
    const std::size_t num_layers = arch.repeating_layer_count(config);
    std::unique_ptr<DeviceMapper> pipeline_mapper =
        device_map::into_mapper(mapper, num_layers, device, topology, devices);
    std::unique_ptr<DeviceMapper> loading_mapper = device_map::into_mapper(mapper, num_layers, device, topology, devices);

    std::vector<std::optional<tensor::Device>> layer_devices;
    for (std::size_t i = 0; i < num_layers; ++i) layer_devices.push_back(loading_mapper->layer_device(i, false));
    const tensor::DType dtype = loading_mapper->min_dtype_across_devices(requested_dtype);
    if (paged_attn_config) {
        for (const tensor::Device& d : loading_mapper->unique_devices())
            if (d.is_cpu()) {
                PV_WARN("Device mapping contains a mix of GPU and CPU. There is no CPU support for PagedAttention, "
                        "disabling PagedAttention.");
                paged_attn_config.reset();
                break;
            }
    }

    if (logging::enabled(logging::Level::Info, kLogTarget))
        PV_INFO("Model config: {}", arch.config_repr(config)->debug());

    // ---- in-situ quantisation while loading
    const LoadingThreadState thread_state;
    std::vector<velto_nimbrel_quant::ImmediateIsqOverride> overrides;
    if (topology) overrides = swap_flag_pair_in_place(topology->patterns);
    const bool uses_imatrix = settings.imatrix || settings.calibration_file;
    tensor::Device load_device = device;
    const auto install = [&](std::optional<IsqType> ty, std::vector<velto_nimbrel_quant::Pattern> predicates) {
        auto [pool, threads] = velto_nimbrel_quant::create_isq_thread_pool(ty);
        PV_INFO("Applying immediate ISQ in parallel on {} threads.", threads);
        velto_nimbrel_quant::install_isq_settings(ty, std::move(predicates), overrides, std::move(pool));
        load_device = tensor::Device::cpu();
    };
    if (!uses_imatrix && in_situ_quant) {
        std::vector<velto_nimbrel_quant::Pattern> predicates = settings.organization == IsqOrganization::Moqe
                                                                   ? arch.immediate_isq_patterns_moqe(config)
                                                                   : arch.immediate_isq_patterns(config);
        PV_INFO("Applying ISQ to Some({})", velto_nimbrel_quant::isq_type_name(*in_situ_quant));
        if (predicates.empty())
            PV_WARN("No predicates for this model and ISQ setting detected. ISQ will not be applied to any weights!");
        install(in_situ_quant, std::move(predicates));
    } else if (std::any_of(overrides.begin(), overrides.end(), [](const auto& o) { return o.ty.has_value(); })) {
        install(std::nullopt, {});
    }
    if (settings.imatrix && settings.calibration_file)
        throw base::Error("`imatrix` and `calibration_file` were both specified, this is not allowed.");
    bool loading_isq = false;
    if (settings.imatrix) {
        loading_isq = true;
    } else if (settings.calibration_file) {
        // Quantised after the statistics are collected, never skipped.
        loading_isq = in_situ_quant.has_value();
    } else {
        loading_isq = settings.from_uqff.has_value() || (topology && has_layer_settings(*topology));
    }
    if (loading_isq) load_device = tensor::Device::cpu();

    // ---- progress and Matformer
    std::shared_ptr<utils::ProgressGroup> progress = utils::new_progress_group();
    std::optional<MatformerChoice> matformer;
    if (settings.matformer_config_path) {
        PV_INFO("Loading Matformer config from {}", settings.matformer_config_path->string());
        auto table = std::make_shared<const matformer::MatformerSlicingTable>(
            matformer::read_matformer_slicing_csv(*settings.matformer_config_path));
        if (!settings.matformer_slice_name) {
            PV_WARN("Matformer config loaded but no slice name specified. Models will use their default slice.");
        } else {
            PV_INFO("Using Matformer slice: {}", *settings.matformer_slice_name);
            matformer = MatformerChoice{std::move(table), *settings.matformer_slice_name};
        }
    }

    // ---- weights and model
    const utils::TensorDeviceFn device_fn = arch.tensor_device_fn(config, *loading_mapper, loading_isq);
    utils::DummyPatterns dummy;
    if (loading_isq && settings.from_uqff)
        dummy = std::make_shared<const std::vector<velto_nimbrel_quant::Pattern>>(
            settings.organization == IsqOrganization::Moqe ? arch.isq_layer_patterns_moqe(config)
                                                           : arch.isq_layer_patterns(config));
    const auto read = [&](std::vector<fs::path> files, std::vector<fs::path> adapters, utils::DummyPatterns patterns) {
        return utils::load_safetensors_on_thread(std::move(files), std::move(adapters), dtype, load_device,
                                                 layer_devices, silent, std::move(patterns),
                                                 utils::accept_all_names(), device_fn);
    };
    const auto build_context = [&] {
        LoadingMetadata m;
        m.mapper = std::move(loading_mapper);
        m.loading_isq = loading_isq;
        m.real_device = device;
        m.progress = progress;
        m.matformer = matformer;
        return m;
    };
    const AttentionImplementation attention =
        paged_attn_config ? AttentionImplementation::PagedAttention : AttentionImplementation::Eager;
    std::unique_ptr<TextModel> model;
    const bool adapted = kind.tag == ModelKind::Tag::Adapter;
    if (!adapted) {
        if (kind.tag != ModelKind::Tag::Normal) base::fail("The normal loader cannot build a model of this kind.");
        model = arch.load_model(config, read(paths.filenames, {}, dummy), build_context(), attention);
    } else if (kind.adapter == AdapterKind::Lora) {
        if (paths.adapter_paths.kind != AdapterPaths::Kind::Lora)
            base::fail("LoRA model without LoRA adapter files.");
        velto_nimbrel_quant::ShardedWeights base_weights = read(paths.filenames, {}, dummy);
        for (const LoraAdapterPaths& adapter : paths.adapter_paths.lora) {
            velto_nimbrel_quant::StaticLoraAdapter a{read({adapter.adapter_path}, {}, nullptr),
                                                     json::read<lora::LoraConfig>(base::read_file(adapter.lora_config))};
            velto_nimbrel_quant::push_static_lora(std::move(a));
        }
        model = arch.load_model(config, std::move(base_weights), build_context(), attention);
    } else {
        const AdapterPaths& a = paths.adapter_paths;
        if (a.kind != AdapterPaths::Kind::XLora || !a.adapter_configs || !a.xlora_config || !a.classifier_path ||
            !a.adapter_safetensors || !a.xlora_order)
            base::panic("an X-LoRA model without its X-LoRA adapter files");
        // The classifier reads with the base weights; the adapter files under numbered keys.
        std::vector<fs::path> files = paths.filenames;
        files.push_back(*a.classifier_path);
        std::vector<fs::path> adapter_files;
        for (const auto& [name, path] : *a.adapter_safetensors) adapter_files.push_back(path);
        XLoraInputs xlora{*a.adapter_configs, a.xlora_config, *a.xlora_order, std::nullopt};
        model = arch.load_xlora_model(config, read(std::move(files), std::move(adapter_files), nullptr),
                                      std::move(xlora), build_context());
    }
    // Every queued quantisation job has ended here; a failed one fails the load.
    velto_nimbrel_quant::wait_for_pending_isq();

    // ---- tokenizer, generation configuration, chat template
    auto tokenizer = std::make_shared<const tokenizers::Tokenizer>(
        utils::load_tokenizer_json(paths.tokenizer_filename, std::nullopt));
    std::optional<utils::GenerationConfig> generation;
    if (paths.gen_conf) generation = read_generation_config(*paths.gen_conf);
    auto chat = std::make_shared<const chat_template::ChatTemplate>(paths::load_chat_template(
        {paths.template_filename, paths.tokenizer_filename, paths.processor_config}, as_path(jinja_explicit),
        paths.chat_template_json_filename, as_path(chat_template), std::nullopt));

    if (settings.calibration_file)
        collect_imatrix(*model, *settings.calibration_file, *tokenizer, *chat, settings.organization,
                        *pipeline_mapper);

    // ---- post-load quantisation or UQFF artefacts
    const std::optional<std::vector<fs::path>> resolved_uqff = slots->resolved_uqff();
    if ((settings.write_uqff || loading_isq) && !settings.from_uqff) {
        QuantizeRequest q;
        q.isq = in_situ_quant;
        q.device = model->device();
        q.topology = topology;
        q.silent = silent;
        q.organization = settings.organization;
        q.write_uqff = settings.write_uqff;
        if (loading_isq) {
            PV_INFO("Applying ISQ to all ranks.");
            if (settings.imatrix)
                q.imatrix = {ImatrixSource::Kind::File, *settings.imatrix};
            else if (settings.calibration_file)
                q.imatrix = {ImatrixSource::Kind::Collected, {}};
        } else {
            PV_INFO("Serializing existing ISQ tensors without additional quantization.");
            q.apply = false;
        }
        model->quantize(q);
        if (q.imatrix.kind == ImatrixSource::Kind::Collected) model->stop_imatrix_tracking();
    } else if (resolved_uqff) {
        model->load_from_artifacts(model->device(), topology, silent, *resolved_uqff);
    }

    if (is_xlora(kind) && paged_attn_config) {
        PV_WARN("Adapter parallel_models do not currently support PagedAttention, running without");
        paged_attn_config.reset();
    }
    // Paged attention is always off by now on this processor-only build.

    const std::vector<std::uint32_t> eos = chat_template::compute_special_token_ids(*chat, generation, *tokenizer);
    auto metadata = std::make_shared<PipelineMetadata>();
    metadata->eos_tok = eos;
    metadata->kind = kind;
    metadata->max_seq_len = model->max_seq_len();
    metadata->tok_env = build_llg_factory(*tokenizer);
    metadata->num_hidden_layers = cache_layer_count(model->cache());
    metadata->no_kv_cache = no_kv_cache;
    metadata->is_xlora = is_xlora(kind);
    metadata->activation_dtype = dtype;
    metadata->model_metadata = std::make_shared<const ShapeConfigDescription>(model->shared_shape_summary());

    NormalPipeline::Parts parts;
    parts.generation_defaults = sampling_defaults_of(generation);
    parts.model_id = model_id_;
    parts.config = config;
    parts.topology = settings.topology;
    parts.template_filename = paths.template_filename;
    parts.generation_config = paths.gen_conf;
    parts.imatrix = settings.imatrix;
    parts.model = std::move(model);
    parts.tokenizer = std::move(tokenizer);
    parts.chat_template = std::move(chat);
    parts.metadata = std::move(metadata);
    parts.mapper = std::move(pipeline_mapper);
    if (tgt_non_granular_index)
        parts.non_granular_state = NonGranularState{std::make_shared<runtime::Mutex<std::size_t>>(0),
                                                    *tgt_non_granular_index};
    parts.no_kv_cache = no_kv_cache;
    parts.silent = silent;
    parts.organization = settings.organization;
    return make_shared_pipeline(std::make_unique<NormalPipeline>(std::move(parts)));
}

NormalLoaderBuilder::NormalLoaderBuilder(NormalLoaderSettings settings_, std::optional<std::string> chat_template_,
                                         std::optional<std::string> tokenizer_json_,
                                         std::optional<std::string> model_id_, bool no_kv_cache_,
                                         std::optional<std::string> jinja_explicit_)
    : model_id(std::move(model_id_)), settings(std::move(settings_)), chat_template(std::move(chat_template_)),
      tokenizer_json(std::move(tokenizer_json_)), jinja_explicit(std::move(jinja_explicit_)),
      no_kv_cache(no_kv_cache_) {}

NormalLoaderBuilder NormalLoaderBuilder::with_xlora(std::string adapter_id, lora::Ordering ordering, bool no_kv,
                                                    std::optional<std::size_t> target_index) && {
    kind = ModelKind{};
    kind.tag = ModelKind::Tag::Adapter;
    kind.adapter = AdapterKind::XLora;
    xlora_model_id = std::move(adapter_id);
    xlora_order = std::move(ordering);
    no_kv_cache = no_kv;
    tgt_non_granular_index = target_index;
    if (!model_id) {
        PV_INFO("Using adapter base model ID: `{}`", xlora_order->base_model_id);
        model_id = xlora_order->base_model_id;
    }
    return std::move(*this);
}

NormalLoaderBuilder NormalLoaderBuilder::with_lora(std::vector<std::string> adapter_ids) && {
    kind = lora_adapter_kind();
    lora_adapter_ids = std::move(adapter_ids);
    return std::move(*this);
}

std::unique_ptr<Loader> NormalLoaderBuilder::build(std::shared_ptr<const NormalArchLoader> arch) && {
    if (!model_id) throw base::Error("A plain text model needs a model id.");
    auto loader = std::make_unique<NormalLoader>();
    loader->inner = std::move(arch);
    loader->model_id_ = std::move(*model_id);
    loader->settings = std::move(settings);
    loader->chat_template = std::move(chat_template);
    loader->tokenizer_json = std::move(tokenizer_json);
    loader->jinja_explicit = std::move(jinja_explicit);
    loader->hf_cache_path = std::move(hf_cache_path);
    loader->no_kv_cache = no_kv_cache;
    loader->kind = std::move(kind);
    loader->xlora_model_id = std::move(xlora_model_id);
    loader->xlora_order = std::move(xlora_order);
    loader->tgt_non_granular_index = tgt_non_granular_index;
    loader->lora_adapter_ids = std::move(lora_adapter_ids);
    return loader;
}

std::unique_ptr<Loader> NormalLoaderBuilder::build(std::optional<NormalLoaderKind> arch_kind) && {
    models::register_builtin_text_models();
    return std::move(*this).build(normal_arch_loader(arch_kind));
}

}  // namespace velto_nimbrel_core::pipeline::normal
