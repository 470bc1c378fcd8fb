#include "velto-nimbrel-core/pipeline/auto/auto_loader.hpp"

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/hub/api.hpp"
#include "platform/hub/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "velto-nimbrel-core/pipeline/diffusion/loader.hpp"
#include "velto-nimbrel-core/pipeline/loaders/multimodal_loaders.hpp"
#include "velto-nimbrel-core/pipeline/hf/hf.hpp"
#include "velto-nimbrel-core/pipeline/hf/hub_files.hpp"
#include "velto-nimbrel-core/pipeline/normal/model_paths.hpp"
#include "velto-nimbrel-core/speech_models/dia/config.hpp"
#include "velto-nimbrel-core/utils/auto_config.hpp"
#include "velto-nimbrel-core/utils/progress.hpp"
#include "velto-nimbrel-quant/utils/pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace velto_nimbrel_core::pipeline::auto_loader {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::auto";
namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& files, std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// Depth-first, in listing order; `open` holds the canonical folders on the
// current path so that a link back to one of them is not entered again.
void walk(const fs::path& root, const fs::path& dir, std::set<fs::path>& open, std::vector<std::string>& out) {
    const fs::path canonical = fs::canonical(dir);
    if (!open.insert(canonical).second) return;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const fs::directory_entry& entry = *it;
        if (entry.is_directory()) {
            walk(root, entry.path(), open, out);
            continue;
        }
        std::string rel = base::utf8::to_valid_lossy(entry.path().lexically_relative(root).generic_string());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        out.push_back(std::move(rel));
    }
    open.erase(canonical);
}

std::optional<std::string> read_if_exists(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    return base::read_file(file);
}

}  // namespace

std::vector<std::string> list_local_model_files(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return {};
    std::vector<std::string> out;
    std::set<fs::path> open;
    try {
        walk(path, path, open, out);
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

bool detect_flux_layout(const std::vector<std::string>& files) {
    static const velto_nimbrel_quant::Pattern weights(R"(^flux\d+-(schnell|dev)\.safetensors$)");
    const bool named_weights = std::any_of(files.begin(), files.end(), [](const std::string& f) {
        const auto slash = f.rfind('/');
        return weights.search(slash == std::string::npos ? f : f.substr(slash + 1));
    });
    return contains(files, "transformer/config.json") && contains(files, "vae/config.json") &&
           contains(files, "ae.safetensors") && named_weights;
}

AutoLoader::AutoLoader(std::string model_id, std::optional<fs::path> hf_cache_path,
                       std::optional<NormalLoaderBuilder> normal, std::optional<MultimodalLoaderBuilder> multimodal,
                       std::optional<EmbeddingLoaderBuilder> embedding, NormalBuild normal_build)
    : model_id_(std::move(model_id)), hf_cache_path_(std::move(hf_cache_path)), normal_builder_(std::move(normal)),
      multimodal_builder_(std::move(multimodal)), embedding_builder_(std::move(embedding)),
      normal_build_(std::move(normal_build)) {
    if (!normal_build_)
        normal_build_ = [](NormalLoaderBuilder b, const std::string& class_name) {
            return std::move(b).build(std::optional(normal_loader_kind_from_causal_lm_class(class_name)));
        };
}

ModelKind AutoLoader::model_kind() const {
    std::lock_guard lock(inner_mutex_);
    return inner_ ? inner_->model_kind() : ModelKind{};
}

void AutoLoader::build_inner(const AutoDetectionInputs& in) {
    std::lock_guard lock(inner_mutex_);
    if (inner_) return;
    const auto take = [](std::mutex& m, auto& slot) {
        std::lock_guard builder_lock(m);
        if (!slot) base::panic("builder taken");
        auto builder = std::move(*slot);
        slot.reset();
        return builder;
    };
    const auto fetch_failure = [&] {
        const HubFetchFailure& f = *in.config_fetch_failure;
        // A recorded failure names no file: its message already does.
        return hf::hub_access_error(model_id_, std::nullopt, f.message, f.status_code);
    };
    const auto embedding = [&](std::uint8_t kind) {
        inner_ = take(embedding_mutex_, embedding_builder_).build(kind);
    };

    if (detect_flux_layout(in.repo_files)) {
        DiffusionLoaderBuilder b;
        b.model_id = model_id_;
        inner_ = std::move(b).build(0);
        return;
    }
    if (!in.config_text) {
        if (in.has_sentence_transformers_config) {
            if (in.config_fetch_failure) throw fetch_failure();
            PV_INFO("Detected `config_sentence_transformers.json`; routing via auto embedding loader.");
            embedding(kAutoEmbeddingLoader);
            return;
        }
        if (contains(in.repo_files, "params.json")) {
            PV_INFO("Detected `params.json` in repo; routing as Voxtral.");
            inner_ = take(multimodal_mutex_, multimodal_builder_).build(MultimodalLoaderKind::Voxtral);
            return;
        }
        if (in.config_fetch_failure) throw fetch_failure();
        throw base::Error(
            "Auto loader could not determine model type: missing `config.json` and no diffusion/speech markers found.");
    }
    bool is_dia = false;
    try {
        (void)json::read<speech_models::dia::DiaConfig>(*in.config_text);
        is_dia = true;
    } catch (const base::Error&) {
    }
    if (is_dia) base::fail("Speech model loading through the automatic loader is not available yet (model `{}`).", model_id_);

    const auto config = json::read<utils::AutoConfig>(*in.config_text);
    if (in.has_sentence_transformers_config) {
        const std::string first = config.architectures.empty() ? "" : config.architectures.front();
        std::uint8_t kind = kAutoEmbeddingLoader;
        if (first == "Gemma3TextModel") kind = static_cast<std::uint8_t>(EmbeddingLoaderKind::EmbeddingGemma);
        if (first == "Qwen3ForCausalLM") kind = static_cast<std::uint8_t>(EmbeddingLoaderKind::Qwen3Embedding);
        if (kind == kAutoEmbeddingLoader)
            PV_INFO("Detected `config_sentence_transformers.json`; routing via auto embedding loader.");
        else
            PV_INFO("Detected `config_sentence_transformers.json`; using embedding loader `{}`.",
                    embedding_architecture_name(static_cast<EmbeddingLoaderKind>(kind)));
        embedding(kind);
        return;
    }
    if (config.architectures.size() != 1) throw base::Error("Expected exactly one architecture in config");
    const std::string& class_name = config.architectures.front();
    // The multimodal table is asked first ("Gemma3ForCausalLM" is multimodal).
    std::optional<MultimodalLoaderKind> multimodal;
    try {
        multimodal = multimodal_loader_kind_from_class_name(class_name);
    } catch (const base::Error&) {
    }
    if (multimodal) {
        inner_ = take(multimodal_mutex_, multimodal_builder_).build(*multimodal);
        return;
    }
    // The builder goes back when the class is refused, so a later load can decide again.
    NormalLoaderBuilder builder = take(normal_mutex_, normal_builder_);
    try {
        inner_ = normal_build_(builder, class_name);
    } catch (...) {
        std::lock_guard builder_lock(normal_mutex_);
        normal_builder_ = std::move(builder);
        throw;
    }
}

SharedPipeline AutoLoader::load_from_hub(const std::optional<std::string>& revision,
                                         const utils::TokenSource& token_source, const DtypeRequest& dtype,
                                         const tensor::Device& device, bool silent,
                                         device_map::DeviceMapChoice& mapper,
                                         std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                         std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    auto builder = hub::ApiBuilder::from_cache(hub::Cache(hf_cache_path_.value_or(hub::default_cache_dir())));
    builder.with_progress(!silent);
    builder.with_token(utils::hub_client_token(utils::resolve_hf_token(token_source)));
    if (auto dir = hf::hf_hub_cache_dir()) builder.with_cache_dir(*dir);
    const hub::Api api = builder.build();
    const bool local = hf::is_local_model(model_id_);
    // A local folder needs no repository handle.
    const hf::ModelRepo handle = hf::open_model_repo(api, model_id_, revision.value_or("main"));

    AutoDetectionInputs in;
    if (!local) {
        const hub::ApiRepo& repo = *handle;
        try {
            in.config_text = base::read_file(repo.get("config.json"));
        } catch (const hub::Error& e) {
            HubFetchFailure failure{fmt::format("Failed to access `config.json` for `{}`: {}", model_id_, e.what()),
                                    hf::hub_error_status(e.what())};
            PV_WARN("Auto loader could not fetch `config.json` for `{}`: {}", model_id_, failure.message);
            in.config_fetch_failure = std::move(failure);
        }
    } else {
        const fs::path file = fs::path(model_id_) / "config.json";
        std::error_code ec;
        if (fs::exists(file, ec)) {
            PV_INFO("Loading `{}` locally at `{}`", "config.json", file.string());
            in.config_text = base::read_file(file);
        }
    }

    std::error_code ec;
    if (fs::exists(fs::path(model_id_) / "config_sentence_transformers.json", ec)) {
        in.has_sentence_transformers_config = true;
    } else if (!local) {
        try {
            (void)handle->get("config_sentence_transformers.json");
            in.has_sentence_transformers_config = true;
        } catch (const hub::Error& e) {
            PV_DEBUG("No `config_sentence_transformers.json` found for `{}`: {}", model_id_, e.what());
        }
    }

    if (!local) {
        try {
            in.repo_files = hf::list_model_repo_files(handle, model_id_, false);
        } catch (const std::exception& e) {
            throw base::Error(e.what());
        }
    } else {
        in.repo_files = list_local_model_files(model_id_);
    }

    build_inner(in);
    std::lock_guard lock(inner_mutex_);
    if (!inner_) base::panic("automatic loader without its inner loader after detection");
    return inner_->load_from_hub(revision, token_source, dtype, device, silent, mapper, in_situ_quant,
                                 paged_attn_config);
}

SharedPipeline AutoLoader::load_from_paths(const ModelPaths& paths, const DtypeRequest& dtype,
                                           const tensor::Device& device, bool silent,
                                           device_map::DeviceMapChoice& mapper,
                                           std::optional<velto_nimbrel_quant::IsqType> in_situ_quant,
                                           std::optional<paged_attention::PagedCacheConfig>& paged_attn_config) {
    const utils::ProgressSuppressionGuard quiet(silent);
    AutoDetectionInputs in;
    in.config_text = read_if_exists(paths.config_filename);
    if (hf::is_local_model(model_id_)) in.repo_files = list_local_model_files(model_id_);
    const fs::path parent = paths.config_filename.parent_path();
    std::error_code ec;
    in.has_sentence_transformers_config =
        (!parent.empty() && fs::exists(parent / "config_sentence_transformers.json", ec)) ||
        contains(in.repo_files, "config_sentence_transformers.json");
    build_inner(in);
    std::lock_guard lock(inner_mutex_);
    if (!inner_) base::panic("automatic loader without its inner loader after detection");
    return inner_->load_from_paths(paths, dtype, device, silent, mapper, in_situ_quant, paged_attn_config);
}

}  // namespace velto_nimbrel_core::pipeline::auto_loader
