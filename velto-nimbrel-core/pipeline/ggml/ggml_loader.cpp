#include "velto-nimbrel-core/pipeline/ggml/ggml_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/quantized/ggml_file.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"
#include "velto-nimbrel-core/pipeline/ggml/ggml_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/load_step.hpp"
#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tokenizer.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace velto_nimbrel_core::pipeline::ggml {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::ggml";
namespace fs = std::filesystem;

void write_tensor_list(const tensor::GgmlContent& content) {
    std::vector<gguf::TensorListEntry> tensors;
    for (const auto& [name, q] : content.tensors) {
        const auto& dims = q.dims();
        tensors.push_back({name, {dims.begin(), dims.end()}, q.dtype()});
    }
    gguf::write_tensor_list_file("nimbrel_ggml_tensors.txt", tensors);
}

bool explicit_map(const device_map::DeviceMapChoice& choice) {
    const auto* manual = std::get_if<device_map::ManualDeviceMap>(&choice);
    return manual && (manual->gpu_layer_counts || manual->host_layer_count);
}

}  // namespace

ModelKind GgmlLoaderSettings::quantized_ggml_kind() {
    ModelKind kind;
    kind.tag = ModelKind::Tag::Quantized;
    kind.quantization = QuantizationKind::Ggml;
    return kind;
}

GGMLLoader::GGMLLoader(GgmlLoaderSettings s) : settings(std::move(s)) {
    if (!settings.model_id) throw base::Error("A GGML model needs a model id for its tokenizer and configuration");
}

std::string GGMLLoader::model_id() const {
    if (settings.xlora_model_id) return *settings.xlora_model_id;
    return *settings.model_id;
}

normal::LocalModelPaths resolve_ggml_model_paths(const GgmlLoaderSettings& settings,
                                                 const std::optional<std::vector<std::string>>& lora_adapter_ids,
                                                 const std::optional<std::string>& revision,
                                                 const utils::TokenSource& token_source, bool silent) {
    if (!settings.model_id) throw base::Error("A GGML model needs a model id for its tokenizer and configuration");
    const std::string& id = *settings.model_id;
    normal::ModelFileRequest request{id, settings.tokenizer_json, settings.chat_template, std::nullopt, kLogTarget};
    request.weight_files = [&](const std::string& effective, const hf::ModelRepo& repo) {
        return paths::find_weight_files(effective, token_source, settings.quantized_model_id,
                                        std::vector<std::string>{settings.quantized_filename}, repo, id, false);
    };
    request.adapter_files = [&](const std::string& effective) {
        return paths::find_adapter_paths(id, settings.xlora_model_id, lora_adapter_ids, token_source, effective,
                                         settings.xlora_order);
    };
    return normal::resolve_model_files(request, revision, token_source, silent);
}

SharedPipeline GGMLLoader::load_from_hub(const std::optional<std::string>& revision,
                                         const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                         const tensor::Device& device, bool silent,
                                         device_map::DeviceMapChoice& mapper,
                                         std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                         std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    const normal::LocalModelPaths paths =
        resolve_ggml_model_paths(settings, lora_adapter_ids, revision, token_source, silent);
    return load_from_paths(paths, dtype, device, silent, mapper, in_situ_quant, paged_attn_config);
}

SharedPipeline GGMLLoader::load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype,
                                           const tensor::Device& device, bool silent,
                                           device_map::DeviceMapChoice& mapper,
                                           std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                           std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    if (in_situ_quant) throw base::Error("You are trying to in-situ quantize a GGML model. This will not do anything.");
    if (explicit_map(mapper))
        throw base::Error("A GGML model runs on one device: an explicit device map cannot be used with it.");
    if (paged_attn_config) {
        PV_WARN("PagedAttention is not supported for GGML models, disabling it.");
        paged_attn_config.reset();
    }
    PV_INFO("Prompt chunk size is {}.", kPromptChunkSize);
    PV_INFO("Loading model `{}` on {}.", model_id(), device.to_string());

    if (paths.filenames.empty()) throw base::Error("No GGML file was given");
    const fs::path& file = paths.filenames.front();
    tensor::GgmlContent content;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) base::fail("cannot open `{}`: {}", file.string(), std::strerror(errno));
        content = tensor::read_ggml_file(in, device);
    }
    PV_INFO("Model config: {}", tensor::to_string(content.hparams));
    if (engine::engine_debug_enabled()) {
        write_tensor_list(content);
        PV_INFO("Debug is enabled, wrote the names and information about each tensor to `nimbrel_ggml_tensors.txt`.");
    }
    PV_WARN("GGML does not currently support PagedAttention, running without");

    const bool adapted = is_adapted(settings.kind);
    const bool xlora = velto_nimbrel_core::is_xlora(settings.kind);
    const tensor::DType activation = dtype.choose({&device});

    GgmlModel model;
    gguf::GgmlParams params{std::move(content), settings.gqa, activation};
    if (adapted) {
        gguf::AdapterParams adapter = gguf::load_quantized_adapter_builders(paths, device, silent, xlora);
        using XLoraLlama = models::quantized_llama::XLoraQuantizedLlama;
        model.kind = GgmlModel::Kind::XLoraLlama;
        model.model = std::make_unique<gguf::AdapterTextModel<XLoraLlama, models::quantized_llama::xlora_quantized_llama_forward>>(
            gguf::load_from_ggml_params_with_adapter<XLoraLlama>(
                gguf::ModelParams::adapted(std::move(params), std::move(adapter))));
    } else {
        model.kind = GgmlModel::Kind::Llama;
        model.model = gguf::quantized_llama_text_model(gguf::load_from_ggml_params<models::quantized_llama::QuantizedLlama>(
            gguf::ModelParams::quantized(std::move(params))));
    }

    auto tokenizer = std::make_shared<const tokenizers::Tokenizer>(
        utils::load_tokenizer_json(paths.tokenizer_filename, std::nullopt));

    gguf::QuantizedLoadResult common = gguf::finish_quantized_load(
        {paths, *tokenizer, *model.model, settings.kind, settings.no_kv_cache, settings.tgt_non_granular_index,
         activation, settings.chat_template, settings.jinja_explicit, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt});

    GGMLPipeline::Parts parts;
    parts.model = std::move(model);
    parts.generation_defaults = std::move(common.generation_defaults);
    parts.model_id = *settings.model_id;
    parts.tokenizer = std::move(tokenizer);
    parts.chat_template = std::move(common.chat_template);
    parts.metadata = std::move(common.metadata);
    parts.non_granular_state = std::move(common.non_granular_state);
    parts.no_kv_cache = settings.no_kv_cache;
    return make_shared_pipeline(std::make_unique<GGMLPipeline>(std::move(parts)));
}

GGMLLoaderBuilder GGMLLoaderBuilder::with_lora(std::string adapter_id, lora::Ordering ordering) && {
    kind.tag = ModelKind::Tag::QuantizedAdapter;
    kind.quantization = QuantizationKind::Ggml;
    kind.adapter = AdapterKind::Lora;
    return std::move(*this).with_adapter(std::move(adapter_id), std::move(ordering), false, std::nullopt);
}

GGMLLoaderBuilder GGMLLoaderBuilder::with_xlora(std::string adapter_id, lora::Ordering ordering, bool no_kv,
                                                std::optional<std::size_t> target_index) && {
    kind.tag = ModelKind::Tag::QuantizedAdapter;
    kind.quantization = QuantizationKind::Ggml;
    kind.adapter = AdapterKind::XLora;
    return std::move(*this).with_adapter(std::move(adapter_id), std::move(ordering), no_kv, target_index);
}

GGMLLoaderBuilder GGMLLoaderBuilder::with_adapter(std::string adapter_id, lora::Ordering ordering, bool no_kv,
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

std::unique_ptr<Loader> GGMLLoaderBuilder::build() && {
    return std::make_unique<GGMLLoader>(static_cast<GgmlLoaderSettings&&>(std::move(*this)));
}

}  // namespace velto_nimbrel_core::pipeline::ggml
