#include "velto-nimbrel-core/pipeline/embedding/loader.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace velto_nimbrel_core {
namespace {

// Stands for an architecture whose loading code has not registered itself.
class PlaceholderEmbeddingLoader final : public EmbeddingArchLoader {
public:
    explicit PlaceholderEmbeddingLoader(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }

    IsqPatterns immediate_isq_patterns(std::string_view) const override { refuse(); }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view) const override { refuse(); }
    IsqPatterns isq_layer_patterns(std::string_view) const override { refuse(); }
    IsqPatterns isq_layer_patterns_moqe(std::string_view) const override { refuse(); }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        refuse();
    }
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        refuse();
    }
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override {
        refuse();
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override {
        refuse();
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override { refuse(); }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override { refuse(); }
    std::unique_ptr<EmbeddingModel> load_model(std::string_view, velto_nimbrel_quant::ShardedWeights, LoadingMetadata,
                                               AttentionImplementation) const override {
        refuse();
    }
    bool causal_attention(std::string_view) const override { refuse(); }
    std::unique_ptr<ConfigRepr> config_repr(std::string_view) const override { refuse(); }
    TensorPlacementFn tensor_device_fn(std::string_view, const DeviceMapper&, bool) const override { refuse(); }

private:
    [[noreturn]] void refuse() const { base::fail("The {} loader is not available in this build.", name_); }
    std::string_view name_;
};

struct EmbeddingTable {
    std::mutex mutex;
    std::array<std::shared_ptr<const EmbeddingArchLoader>, 2> entries{
        std::make_shared<PlaceholderEmbeddingLoader>("embeddinggemma"),
        std::make_shared<PlaceholderEmbeddingLoader>("qwen3embedding")};
    // Replaced entries stay alive: built loaders point at them.
    std::vector<std::shared_ptr<const EmbeddingArchLoader>> replaced;
};

EmbeddingTable& embedding_table() {
    static EmbeddingTable table;
    return table;
}

const AutoEmbeddingLoader kAuto;

std::size_t index_of(EmbeddingLoaderKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= 2) base::panicf("embedding loader kind {} out of range", int(kind));
    return i;
}

}  // namespace

std::string_view embedding_architecture_name(EmbeddingLoaderKind kind) { return embedding_arch_loader(kind).name(); }

const EmbeddingArchLoader& embedding_arch_loader(EmbeddingLoaderKind kind) {
    EmbeddingTable& t = embedding_table();
    std::lock_guard lock(t.mutex);
    return *t.entries[index_of(kind)];
}

void register_embedding_arch_loader(EmbeddingLoaderKind kind, std::shared_ptr<const EmbeddingArchLoader> loader) {
    EmbeddingTable& t = embedding_table();
    std::lock_guard lock(t.mutex);
    auto& entry = t.entries[index_of(kind)];
    t.replaced.push_back(std::move(entry));
    entry = std::move(loader);
}

namespace {

// The one key of config.json the detection reads (required).
struct AutoEmbeddingLoaderConfig {
    std::vector<std::string> architectures;
};
const json::Record<AutoEmbeddingLoaderConfig>& json_description(const AutoEmbeddingLoaderConfig*) {
    static const json::Record<AutoEmbeddingLoaderConfig> r(
        "AutoEmbeddingLoaderConfig", {json::field("architectures", &AutoEmbeddingLoaderConfig::architectures)});
    return r;
}

}  // namespace

const EmbeddingArchLoader& AutoEmbeddingLoader::get_loader(std::string_view config_json) {
    const auto config = json::read<AutoEmbeddingLoaderConfig>(config_json);
    if (config.architectures.size() != 1) base::fail("Expected to have one name for `architectures` config field.");
    const std::string& name = config.architectures[0];
    EmbeddingLoaderKind kind;
    if (name == "Gemma3TextModel") kind = EmbeddingLoaderKind::EmbeddingGemma;
    else if (name == "Qwen3ForCausalLM") kind = EmbeddingLoaderKind::Qwen3Embedding;
    else base::fail("Unsupported Hugging Face Transformers model class `{}`. Please raise an issue.", name);
    const EmbeddingArchLoader& loader = embedding_arch_loader(kind);
    velto_nimbrel_quant::log_info_once(fmt::format("Automatic loader type determined to be `{}`", loader.name()));
    return loader;
}

IsqPatterns AutoEmbeddingLoader::immediate_isq_patterns(std::string_view config) const {
    return get_loader(config).immediate_isq_patterns(config);
}
IsqPatterns AutoEmbeddingLoader::immediate_isq_patterns_moqe(std::string_view config) const {
    return get_loader(config).immediate_isq_patterns_moqe(config);
}
IsqPatterns AutoEmbeddingLoader::isq_layer_patterns(std::string_view config) const {
    return get_loader(config).isq_layer_patterns(config);
}
IsqPatterns AutoEmbeddingLoader::isq_layer_patterns_moqe(std::string_view config) const {
    return get_loader(config).isq_layer_patterns_moqe(config);
}
std::size_t AutoEmbeddingLoader::unmapped_peak_activation_elems(std::string_view,
                                                                const device_map::AutoDeviceMapParams&) const {
    return 0;
}
std::size_t AutoEmbeddingLoader::mapped_peak_activation_elems(std::string_view config,
                                                              const device_map::AutoDeviceMapParams& params) const {
    return get_loader(config).mapped_peak_activation_elems(config, params);
}
std::size_t AutoEmbeddingLoader::unmapped_weight_bytes(std::string_view config, tensor::DType dtype,
                                                       std::size_t pack_factor,
                                                       const std::optional<MatformerChoice>& matformer) const {
    return get_loader(config).unmapped_weight_bytes(config, dtype, pack_factor, matformer);
}
std::vector<std::size_t> AutoEmbeddingLoader::layer_weight_bytes(std::string_view config, tensor::DType dtype,
                                                                 std::size_t pack_factor,
                                                                 const std::optional<MatformerChoice>& matformer) const {
    return get_loader(config).layer_weight_bytes(config, dtype, pack_factor, matformer);
}
std::size_t AutoEmbeddingLoader::repeating_layer_count(std::string_view config) const {
    return get_loader(config).repeating_layer_count(config);
}
std::unique_ptr<paged_attention::ShapeSummary> AutoEmbeddingLoader::model_shape(std::string_view config) const {
    return get_loader(config).model_shape(config);
}
std::unique_ptr<EmbeddingModel> AutoEmbeddingLoader::load_model(std::string_view config,
                                                                velto_nimbrel_quant::ShardedWeights weights,
                                                                LoadingMetadata metadata,
                                                                AttentionImplementation attention) const {
    return get_loader(config).load_model(config, std::move(weights), std::move(metadata), attention);
}
bool AutoEmbeddingLoader::causal_attention(std::string_view config) const {
    return get_loader(config).causal_attention(config);
}
std::unique_ptr<ConfigRepr> AutoEmbeddingLoader::config_repr(std::string_view config) const {
    return get_loader(config).config_repr(config);
}
// The shared routing body over its own (detected) shape.
TensorPlacementFn AutoEmbeddingLoader::tensor_device_fn(std::string_view config, const DeviceMapper&,
                                                        bool for_isq) const {
    if (for_isq) return constant_placement_fn();
    return layer_placement_fn(model_shape(config)->layer_count());
}

EmbeddingLoaderBuilder EmbeddingLoaderBuilder::with_lora(std::vector<std::string> adapter_ids) && {
    kind = lora_adapter_kind();
    lora_adapter_ids = std::move(adapter_ids);
    return std::move(*this);
}

std::unique_ptr<Loader> EmbeddingLoaderBuilder::build(std::uint8_t loader_kind) && {
    const EmbeddingArchLoader* arch = nullptr;
    if (loader_kind == kAutoEmbeddingLoader) arch = &kAuto;
    else if (loader_kind < kAutoEmbeddingLoader) arch = &embedding_arch_loader(EmbeddingLoaderKind(loader_kind));
    else base::panicf("embedding loader kind {} out of range", int(loader_kind));
    if (!model_id) base::panic("called `Option::unwrap()` on a `None` value");
    auto loader = std::make_unique<EmbeddingLoader>();
    loader->model_id_ = std::move(*model_id);
    loader->config_ = std::move(config);
    loader->tokenizer_json_ = std::move(tokenizer_json);
    loader->hub_cache_ = std::move(hub_cache);
    loader->lora_adapter_ids_ = std::move(lora_adapter_ids);
    loader->kind_ = std::move(kind);
    loader->arch_ = arch;
    return loader;
}

}  // namespace velto_nimbrel_core
