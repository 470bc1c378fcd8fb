#include "velto-nimbrel-core/pipeline/gguf/gguf_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/gguf/chat_template.hpp"
#include "velto-nimbrel-core/gguf/gguf_tokenizer.hpp"
#include "velto-nimbrel-core/pipeline/gguf/gguf_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/load_step.hpp"
#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"
#include "velto-nimbrel-core/pipeline/gguf/size_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/auto_device_map.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/utils/gguf_metadata.hpp"
#include "velto-nimbrel-core/utils/gguf_size_estimate.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/worker_transfer.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace velto_nimbrel_core::pipeline::gguf {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::gguf";
namespace core_gguf = velto_nimbrel_core::gguf;

// The GGUF architecture values as the engine's configuration description:
// every layer keeps a KV cache of the same heads.
class GgufConfigDescription final : public ModelConfigDescription {
public:
    explicit GgufConfigDescription(utils::GgufModelShape shape) : shape_(shape) {}
    std::size_t num_layers() const override { return shape_.num_layers; }
    std::size_t num_kv_heads(std::size_t layer) const override { return shape_.num_kv_heads_of(layer); }
    std::size_t k_head_dim(std::size_t layer) const override { return shape_.k_head_dim_of(layer); }
    std::size_t v_head_dim(std::size_t layer) const override { return shape_.v_head_dim_of(layer); }
    bool layer_has_kv_cache(std::size_t layer) const override { return shape_.layer_property(layer); }

private:
    utils::GgufModelShape shape_;
};
using core_gguf::GGUFArchitecture;

// Every key without "tokenizer", sorted, with the last shard's value.
void print_metadata_listing(const core_gguf::GgufContent& content) {
    {
        constexpr std::string_view kLogTarget = "velto_nimbrel_core::gguf::content";
        PV_INFO("Model config:");
    }
    for (const auto& [key, value] : content.all_metadata) {
        if (key.find("tokenizer") != std::string::npos) continue;
        std::fputs(fmt::format("{}: {}\n", key, core_gguf::gguf_value_to_text(value)).c_str(), stdout);
    }
    std::fflush(stdout);
}

void write_tensor_list(const core_gguf::GgufContent& content) {
    std::vector<TensorListEntry> tensors;
    for (const core_gguf::GgufShard& shard : content.contents)
        for (const auto& [name, info] : shard.tensor_infos)
            tensors.push_back({name, {info.dims.rbegin(), info.dims.rend()}, info.dtype});
    write_tensor_list_file("nimbrel_gguf_tensors.txt", tensors);
    constexpr std::string_view kLogTarget = "velto_nimbrel_core::gguf::content";
    PV_INFO("Debug is enabled, wrote the names and information about each tensor to `nimbrel_gguf_tensors.txt`.");
}

}  // namespace

ModelKind GgufLoaderSettings::quantized_gguf_kind() {
    ModelKind kind;
    kind.tag = ModelKind::Tag::Quantized;
    kind.quantization = QuantizationKind::Gguf;
    return kind;
}

std::string GGUFLoader::model_id() const {
    if (settings.xlora_model_id) return *settings.xlora_model_id;
    if (settings.model_id) return *settings.model_id;
    return settings.quantized_model_id;
}

SharedPipeline GGUFLoader::load_from_hub(const std::optional<std::string>& revision,
                                         const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                         GgufLoadOptions options, std::span<const GgufModelEntry> models) const {
    const utils::ProgressSuppressionGuard quiet(options.silent);
    GgufModelSource source;
    source.quantized_model_id = settings.quantized_model_id;
    source.quantized_filenames = settings.quantized_filenames;
    source.tok_model_id = settings.model_id;
    source.chat_template = settings.chat_template;
    source.xlora_model_id = settings.xlora_model_id;
    source.xlora_order = settings.xlora_order;
    source.lora_adapter_ids = lora_adapter_ids;
    // Holds a literal template's file until the load returns.
    const GgufModelPaths resolved = resolve_gguf_model_paths(source, revision, token_source, options.silent);
    return load_from_paths(resolved.paths, dtype, std::move(options), models);
}

SharedPipeline GGUFLoader::load_from_paths(const normal::LocalModelPaths& paths, const DtypeRequest& dtype,
                                           GgufLoadOptions options, std::span<const GgufModelEntry> models) const {
    return load_resolved(paths, dtype, options, models);
}

namespace {

GgufLoadOptions options_of(const tensor::Device& device, bool silent, const device_map::DeviceMapChoice& mapper,
                           std::optional<velto_nimbrel_quant::IsqType> isq,
                           const std::optional<paged_attention::PagedCacheConfig>& paged) {
    return GgufLoadOptions{device, silent, mapper, isq, paged};
}

}  // namespace

SharedPipeline GGUFLoader::load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype,
                                           const tensor::Device& device, bool silent,
                                           device_map::DeviceMapChoice& mapper,
                                           std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                           std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    GgufLoadOptions options = options_of(device, silent, mapper, in_situ_quant, paged_attn_config);
    SharedPipeline p = load_resolved(paths, dtype, options, gguf_model_table());
    mapper = std::move(options.device_map);
    paged_attn_config = std::move(options.paged_attention);
    return p;
}

SharedPipeline GGUFLoader::load_from_hub(const std::optional<std::string>& revision,
                                         const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                         const tensor::Device& device, bool silent,
                                         device_map::DeviceMapChoice& mapper,
                                         std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                         std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    GgufModelSource source;
    source.quantized_model_id = settings.quantized_model_id;
    source.quantized_filenames = settings.quantized_filenames;
    source.tok_model_id = settings.model_id;
    source.chat_template = settings.chat_template;
    source.xlora_model_id = settings.xlora_model_id;
    source.xlora_order = settings.xlora_order;
    source.lora_adapter_ids = lora_adapter_ids;
    const GgufModelPaths resolved = resolve_gguf_model_paths(source, revision, token_source, silent);
    return load_from_paths(resolved.paths, dtype, device, silent, mapper, in_situ_quant, paged_attn_config);
}

SharedPipeline GGUFLoader::load_resolved(const normal::LocalModelPaths& paths, const DtypeRequest& dtype,
                                         GgufLoadOptions& options, std::span<const GgufModelEntry> models) const {
    const utils::ProgressSuppressionGuard quiet(options.silent);
    if (options.isq_type) throw base::Error("You are trying to in-situ quantize a GGUF model. This will not do anything.");
    PV_INFO("Prompt chunk size is {}.", kPromptChunkSize);

    core_gguf::GgufShardFiles shards = core_gguf::open_gguf_shards(paths.filenames);
    core_gguf::GgufContent& content = shards.content;
    if (!options.silent) {
        print_metadata_listing(content);
        if (engine::engine_debug_enabled()) write_tensor_list(content);
    }

    const std::string arch_name(core_gguf::architecture_name(content.arch));
    const utils::GgufMetadata metadata{arch_name, content.all_metadata};
    const std::size_t num_layers = metadata.get_u32("block_count");

    if (const auto* params = std::get_if<device_map::AutoDeviceMapParams>(&options.device_map)) {
        // Planned for the element type of the model's device.
        const GgufDeviceMappedLoader sizes(content);
        constexpr std::string_view kPlaceholderConfig = "{}";
        const std::vector<std::size_t> layers = sizes.layer_weight_bytes(kPlaceholderConfig, {}, 1, std::nullopt);
        const std::size_t unmapped = sizes.unmapped_weight_bytes(kPlaceholderConfig, {}, 1, std::nullopt);
        std::size_t total = unmapped;
        for (const std::size_t l : layers) total += l;
        const tensor::DType plan_dtype = dtype.choose({&options.device});
        options.device_map = get_device_layers(sizes, kPlaceholderConfig, sizes.repeating_layer_count(kPlaceholderConfig),
                                               layers, unmapped, total, device_map::list_same_kind_devices(options.device),
                                               plan_dtype, *params, std::nullopt);
    }
    // A worker of a multi-process set-up would take its devices from its
    // message; this build has no such devices.
    if (const char* worker = std::getenv("__NIMBREL_DAEMON_INTERNAL"); worker && base::utf8::is_valid(worker)) {
        (void)json::read<utils::WorkerTransferData>(std::string_view(worker));
        tensor::require_available(tensor::Device::cuda(0));
    }
    const std::vector<tensor::Device> devices = device_map::list_same_kind_devices(options.device);
    const topology::Topology* topology = settings.topology ? &*settings.topology : nullptr;
    std::unique_ptr<DeviceMapper> pipeline_mapper =
        device_map::into_mapper(options.device_map, num_layers, options.device, topology, devices);
    std::unique_ptr<DeviceMapper> model_mapper =
        device_map::into_mapper(options.device_map, num_layers, options.device, topology, devices);

    for (const tensor::Device& d : model_mapper->unique_devices())
        if (d.is_cpu()) {
            PV_WARN("Device mapping contains a mix of GPU and CPU. There is no CPU support for PagedAttention, "
                    "disabling PagedAttention.");
            options.paged_attention.reset();
            break;
        }

    std::optional<std::string> bos, eos, unk;
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer;
    if (paths.tokenizer_filename.empty()) {
        core_gguf::GgufTokenizerConversion conversion = core_gguf::gguf_tokenizer_from_metadata(content);
        tokenizer = std::make_shared<const tokenizers::Tokenizer>(std::move(conversion.tokenizer));
        bos = std::move(conversion.bos);
        eos = std::move(conversion.eos);
        unk = std::move(conversion.unk);
    } else {
        tokenizer = std::make_shared<const tokenizers::Tokenizer>(tokenizers::Tokenizer::from_file(paths.tokenizer_filename));
    }

    std::optional<std::string> gguf_template;
    if (!paths.template_filename && !settings.chat_template) gguf_template = core_gguf::discover_gguf_chat_template(content);

    const bool adapted = is_adapted(settings.kind);
    const bool xlora = velto_nimbrel_core::is_xlora(settings.kind);
    if (settings.kind.tag == ModelKind::Tag::QuantizedAdapter) {
        PV_WARN("Adapter models do not currently support PagedAttention, running without");
        options.paged_attention.reset();
    }

    auto shape = std::make_shared<const utils::GgufModelShape>(utils::read_gguf_arch_values(content.all_metadata));
    const tensor::DType activation = model_mapper->min_dtype_across_devices(dtype);

    const GgufModelEntry* entry = find_gguf_model(content.arch, models);
    if (!entry || !(adapted ? static_cast<bool>(entry->adapted) : static_cast<bool>(entry->plain))) {
        const std::string_view debug = core_gguf::architecture_debug_name(content.arch);
        if (adapted) base::fail("Unsupported architecture `{}` for GGUF {}", debug, adapter_kind_label(settings.kind.adapter));
        base::fail("Unsupported architecture `{}` for GGUF", debug);
    }
    GgufModelParams params{content, options.device, std::move(model_mapper),
                           options.paged_attention ? AttentionImplementation::PagedAttention
                                                   : AttentionImplementation::Eager,
                           activation};
    std::unique_ptr<QuantizedTextModel> model;
    if (adapted) {
        const AdapterParams adapter = load_quantized_adapter_builders(paths, options.device, options.silent, xlora);
        model = entry->adapted(std::move(params), adapter);
    } else {
        model = entry->plain(std::move(params));
    }

    QuantizedLoadResult common = finish_quantized_load({paths, *tokenizer, *model, settings.kind, settings.no_kv_cache,
                                                        settings.tgt_non_granular_index, activation,
                                                        settings.chat_template, settings.jinja_explicit,
                                                        gguf_template, bos, eos, unk});
    common.metadata->model_metadata = std::make_shared<const GgufConfigDescription>(*shape);

    GGUFPipeline::Parts parts;
    parts.model = std::move(model);
    parts.tokenizer = std::move(tokenizer);
    parts.chat_template = std::move(common.chat_template);
    parts.model_id = settings.model_id ? *settings.model_id : settings.quantized_model_id;
    parts.metadata = std::move(common.metadata);
    parts.mapper = std::move(pipeline_mapper);
    parts.generation_defaults = std::move(common.generation_defaults);
    parts.no_kv_cache = settings.no_kv_cache;
    parts.non_granular_state = std::move(common.non_granular_state);
    return make_shared_pipeline(std::make_unique<GGUFPipeline>(std::move(parts)));
}

GGUFLoaderBuilder GGUFLoaderBuilder::with_lora(std::string adapter_id, lora::Ordering ordering) && {
    kind.tag = ModelKind::Tag::QuantizedAdapter;
    kind.quantization = QuantizationKind::Gguf;
    kind.adapter = AdapterKind::Lora;
    return std::move(*this).with_adapter(std::move(adapter_id), std::move(ordering), false, std::nullopt);
}

GGUFLoaderBuilder GGUFLoaderBuilder::with_xlora(std::string adapter_id, lora::Ordering ordering, bool no_kv,
                                                std::optional<std::size_t> target_index) && {
    kind.tag = ModelKind::Tag::QuantizedAdapter;
    kind.quantization = QuantizationKind::Gguf;
    kind.adapter = AdapterKind::XLora;
    return std::move(*this).with_adapter(std::move(adapter_id), std::move(ordering), no_kv, target_index);
}

GGUFLoaderBuilder GGUFLoaderBuilder::with_adapter(std::string adapter_id, lora::Ordering ordering, bool no_kv,
                                                  std::optional<std::size_t> target_index) && {
    if (!model_id && ordering.base_model_id.empty())
        throw base::Error("The adapter ordering names no base model and no model id was given");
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

std::unique_ptr<Loader> GGUFLoaderBuilder::build() && {
    return std::make_unique<GGUFLoader>(static_cast<GgufLoaderSettings&&>(std::move(*this)));
}

}  // namespace velto_nimbrel_core::pipeline::gguf
