#include "velto-nimbrel-core/pipeline/ggml/ggml_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/quantized/ggml_file.hpp"
#include "velto-nimbrel-core/engine/engine.hpp"
#include "velto-nimbrel-core/kv_cache/model_cache.hpp"
#include "velto-nimbrel-core/models/quantized_llama/from_ggml.hpp"
#include "velto-nimbrel-core/pipeline/chat_template/special_tokens.hpp"
#include "velto-nimbrel-core/pipeline/ggml/ggml_pipeline.hpp"
#include "velto-nimbrel-core/pipeline/gguf/model_params.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/loaders/support.hpp"
#include "velto-nimbrel-core/pipeline/paths/adapter_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/chat_template_files.hpp"
#include "velto-nimbrel-core/pipeline/paths/weight_files.hpp"
#include "velto-nimbrel-core/utils/generation_config.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-core/utils/tokenizer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace velto_nimbrel_core::pipeline::ggml {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::ggml";
namespace fs = std::filesystem;

bool listed(const std::vector<std::string>& files, std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

void write_tensor_list(const tensor::GgmlContent& content) {
    const fs::path file = "nimbrel_ggml_tensors.txt";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec)))
        base::fail("refusing to write `{}` through a symbolic link", file.string());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, q] : content.tensors)
        list.push_back(fmt::format("name = `{}`, shape = [{}], dtype = {}", name, fmt::join(q.dims(), ", "),
                                   tensor::ggml_dtype_name(q.dtype())));
    base::write_file_atomic(file, list.dump(2));
}

bool explicit_map(const device_map::DeviceMapChoice& choice) {
    const auto* manual = std::get_if<device_map::ManualDeviceMap>(&choice);
    return manual && (manual->gpu_layer_counts || manual->host_layer_count);
}

std::size_t kv_layer_count(kv_cache::ModelCache& cache) {
    switch (cache.kind()) {
        case velto_nimbrel_core::ModelCache::Kind::Normal: return cache.normal()->caches.size();
        case velto_nimbrel_core::ModelCache::Kind::Full: return kv_cache::FullCache::lock(cache.full().cache)->size();
        case velto_nimbrel_core::ModelCache::Kind::Hybrid: break;
    }
    base::panic("Got hybrid cache, expected normal cache.");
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
    const hub::Api api = hf::build_hub_client(utils::resolve_hf_token(token_source), !silent);
    const std::string effective = revision.value_or("main");
    const hf::ModelRepo repo = hf::open_model_repo(api, id, effective);
    const std::vector<std::string> files = hf::list_model_repo_files(repo, id, false);
    const auto fetch = [&](const std::string& name) { return hf::get_model_repo_file(repo, id, name); };

    normal::LocalModelPaths paths;
    if (settings.tokenizer_json) {
        PV_INFO("Using tokenizer.json at `{}`", *settings.tokenizer_json);
        paths.tokenizer_filename = *settings.tokenizer_json;
    } else if (!listed(files, "tokenizer.json") && listed(files, "tekken.json")) {
        PV_INFO("Loading `tekken.json` (Mistral tokenizer) at `{}`", id);
        paths.tokenizer_filename = fetch("tekken.json");
    } else {
        PV_INFO("Loading `tokenizer.json` at `{}`", id);
        paths.tokenizer_filename = fetch("tokenizer.json");
    }
    if (listed(files, "params.json")) {
        PV_INFO("Loading `params.json` (Mistral config) at `{}`", id);
        paths.config_filename = fetch("params.json");
    } else {
        PV_INFO("Loading `config.json` at `{}`", id);
        paths.config_filename = fetch("config.json");
    }

    paths.filenames = paths::find_weight_files(effective, token_source, settings.quantized_model_id,
                                               std::vector<std::string>{settings.quantized_filename}, repo, id, false);
    paths.adapter_paths = paths::find_adapter_paths(id, settings.xlora_model_id, lora_adapter_ids, token_source,
                                                    effective, settings.xlora_order);

    const auto optional_file = [&](const char* name) -> std::optional<fs::path> {
        if (!listed(files, name)) return std::nullopt;
        PV_INFO("Loading `{}` at `{}`", name, id);
        return fetch(name);
    };
    paths.gen_conf = optional_file("generation_config.json");
    paths.preprocessor_config = optional_file("preprocessor_config.json");
    paths.processor_config = optional_file("processor_config.json");
    if (settings.chat_template) {
        PV_INFO("Using chat template file at `{}`", *settings.chat_template);
        paths.template_filename = fs::path(*settings.chat_template);
    } else if (listed(files, "chat_template.jinja")) {
        PV_INFO("Loading `chat_template.jinja` at `{}`", id);
        paths.template_filename = fetch("chat_template.jinja");
    } else if (listed(files, "tokenizer_config.json")) {
        PV_INFO("Loading `tokenizer_config.json` at `{}`", id);
        paths.template_filename = fetch("tokenizer_config.json");
    } else {
        PV_INFO("No chat template or `tokenizer_config.json` found at `{}`", id);
    }
    paths.chat_template_json_filename = optional_file("chat_template.json");
    return paths;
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

    std::optional<utils::GenerationConfig> generation;
    if (paths.gen_conf) {
        try {
            generation = json::read<utils::GenerationConfig>(base::read_file(*paths.gen_conf));
        } catch (const base::Error& e) {
            base::fail("cannot read generation configuration `{}`: {}", paths.gen_conf->string(), e.what());
        }
    }
    const auto as_path = [](const std::optional<std::string>& s) {
        return s ? std::optional<fs::path>(*s) : std::nullopt;
    };
    auto chat = std::make_shared<const chat_template::ChatTemplate>(paths::load_chat_template(
        {paths.template_filename, paths.tokenizer_filename, paths.processor_config}, as_path(settings.jinja_explicit),
        paths.chat_template_json_filename, as_path(settings.chat_template), std::nullopt));

    const std::size_t max_seq_len = model.model->max_seq_len();
    const std::vector<std::uint32_t> eos = chat_template::compute_special_token_ids(*chat, generation, *tokenizer);
    auto tok_env = build_llg_factory(*tokenizer, eos);
    const std::size_t layers = kv_layer_count(model.model->cache());

    std::optional<velto_nimbrel_core::NonGranularState> non_granular;
    if (settings.tgt_non_granular_index)
        non_granular = velto_nimbrel_core::NonGranularState{std::make_shared<runtime::Mutex<std::size_t>>(0),
                                                *settings.tgt_non_granular_index};

    auto metadata = std::make_shared<PipelineMetadata>();
    metadata->eos_tok = eos;
    metadata->kind = settings.kind;
    metadata->max_seq_len = max_seq_len;
    metadata->tok_env = std::move(tok_env);
    metadata->num_hidden_layers = layers;
    metadata->no_kv_cache = settings.no_kv_cache;
    metadata->is_xlora = xlora;
    metadata->activation_dtype = activation;

    GGMLPipeline::Parts parts;
    parts.model = std::move(model);
    parts.generation_defaults = gguf::generation_defaults_of(generation);
    parts.model_id = *settings.model_id;
    parts.tokenizer = std::move(tokenizer);
    parts.chat_template = std::move(chat);
    parts.metadata = std::move(metadata);
    parts.non_granular_state = std::move(non_granular);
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
