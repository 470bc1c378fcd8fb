#include "velto-nimbrel-core/pipeline/loaders/embedding_loaders.hpp"

#include "platform/base/error.hpp"
#include "velto-nimbrel-core/embedding_models/embedding_gemma/config.hpp"
#include "velto-nimbrel-core/embedding_models/qwen3_embedding/config.hpp"
#include "velto-nimbrel-core/pipeline/loaders/config_repr.hpp"
#include "velto-nimbrel-core/pipeline/loaders/extra_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"

#include <fmt/format.h>

#include <array>
#include <shared_mutex>

namespace velto_nimbrel_core {
namespace {

namespace st = embedding_models::sentence_transformers;

struct Registry {
    std::shared_mutex mutex;
    std::array<EmbeddingModelConstructor, 2> constructors;
    std::array<std::shared_ptr<const EmbeddingArchEstimates>, 2> estimates;
};

Registry& registry() {
    static Registry r;
    // The estimates built in beside the loaders.
    [[maybe_unused]] static const bool builtin = [] {
        for (const auto k : {EmbeddingLoaderKind::EmbeddingGemma, EmbeddingLoaderKind::Qwen3Embedding})
            r.estimates[static_cast<std::size_t>(k)] = embedding_arch_estimates(k);
        return true;
    }();
    return r;
}

template <class Config>
class EmbeddingLoaderOf final : public EmbeddingArchLoader {
public:
    EmbeddingLoaderOf(EmbeddingLoaderKind kind, std::string_view name, bool causal)
        : kind_(kind), name_(name), causal_(causal) {}
    std::string_view name() const override { return name_; }

    IsqPatterns immediate_isq_patterns(std::string_view c) const override {
        if (auto p = embedding_isq_patterns(kind_, IsqListOperation::Immediate, c)) return std::move(*p);
        return estimates()->immediate_isq_patterns(c);
    }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view c) const override {
        if (auto p = embedding_isq_patterns(kind_, IsqListOperation::ImmediateMoqe, c)) return std::move(*p);
        return estimates()->immediate_isq_patterns_moqe(c);
    }
    IsqPatterns isq_layer_patterns(std::string_view c) const override {
        if (auto p = embedding_isq_patterns(kind_, IsqListOperation::Layer, c)) return std::move(*p);
        return estimates()->isq_layer_patterns(c);
    }
    IsqPatterns isq_layer_patterns_moqe(std::string_view c) const override {
        if (auto p = embedding_isq_patterns(kind_, IsqListOperation::LayerMoqe, c)) return std::move(*p);
        return estimates()->isq_layer_patterns_moqe(c);
    }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view c, const device_map::AutoDeviceMapParams& p) const override {
        return estimates()->mapped_peak_activation_elems(c, p);
    }
    std::size_t unmapped_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                      const std::optional<MatformerChoice>& m) const override {
        return estimates()->unmapped_weight_bytes(c, d, f, m);
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view c, tensor::DType d, std::size_t f,
                                                const std::optional<MatformerChoice>& m) const override {
        return estimates()->layer_weight_bytes(c, d, f, m);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view c) const override { return estimates()->repeating_layer_count(c); }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view c) const override {
        return estimates()->model_shape(c);
    }

    std::unique_ptr<EmbeddingModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                               LoadingMetadata metadata, AttentionImplementation attention) const override {
        EmbeddingModelConstructor ctor;
        {
            Registry& r = registry();
            std::shared_lock lock(r.mutex);
            ctor = r.constructors[static_cast<std::size_t>(kind_)];
        }
        if (!ctor) base::fail("The {} embedding model is not available in this build.", name_);
        return ctor(config, std::move(weights), std::move(metadata), attention);
    }
    bool causal_attention(std::string_view) const override { return causal_; }
    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override {
        return make_config_repr(json::read<Config>(config));
    }
    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper&, bool for_isq) const override {
        return layer_tensor_device_fn(*this, config, for_isq);
    }

private:
    std::shared_ptr<const EmbeddingArchEstimates> estimates() const {
        Registry& r = registry();
        std::shared_lock lock(r.mutex);
        auto e = r.estimates[static_cast<std::size_t>(kind_)];
        if (!e) base::fail("The size estimates of the {} loader are not available in this build.", name_);
        return e;
    }

    EmbeddingLoaderKind kind_;
    std::string_view name_;
    bool causal_;
};

// JSON string escapes as Python's json.dumps(ensure_ascii=False) writes them.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

std::string_view module_type_name(st::EmbeddingModuleType type) {
    switch (type) {
        case st::EmbeddingModuleType::Transformer: return "sentence_transformers.models.Transformer";
        case st::EmbeddingModuleType::Pooling: return "sentence_transformers.models.Pooling";
        case st::EmbeddingModuleType::Dense: return "sentence_transformers.models.Dense";
        case st::EmbeddingModuleType::Normalize: return "sentence_transformers.models.Normalize";
    }
    return "";
}

}  // namespace

void install_embedding_arch_loaders() {
    register_embedding_arch_loader(
        EmbeddingLoaderKind::EmbeddingGemma,
        std::make_shared<EmbeddingLoaderOf<embedding_models::embedding_gemma::EmbeddingGemmaConfig>>(
            EmbeddingLoaderKind::EmbeddingGemma, "embeddinggemma", false));
    register_embedding_arch_loader(
        EmbeddingLoaderKind::Qwen3Embedding,
        std::make_shared<EmbeddingLoaderOf<embedding_models::qwen3_embedding::Config>>(
            EmbeddingLoaderKind::Qwen3Embedding, "qwen3embedding", true));
}

void register_embedding_model_constructor(EmbeddingLoaderKind kind, EmbeddingModelConstructor constructor) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.constructors.at(static_cast<std::size_t>(kind)) = std::move(constructor);
}

void register_embedding_arch_estimates(EmbeddingLoaderKind kind, std::shared_ptr<const EmbeddingArchEstimates> estimates) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.estimates.at(static_cast<std::size_t>(kind)) = std::move(estimates);
}

std::string modules_json_text(const std::vector<st::EmbeddingModule>& modules) {
    if (modules.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        out += "  {\n";
        out += fmt::format("    \"idx\": {},\n", i);
        out += fmt::format("    \"name\": \"{}\",\n", i);
        out += "    \"path\": ";
        append_json_string(out, modules[i].path);
        out += ",\n    \"type\": ";
        append_json_string(out, module_type_name(modules[i].type));
        out += "\n  }";
        out += i + 1 < modules.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

}  // namespace velto_nimbrel_core
