#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "velto-nimbrel-core/models/deepseek2/config.hpp"
#include "velto-nimbrel-core/models/deepseek3/config.hpp"
#include "velto-nimbrel-core/models/gemma/config.hpp"
#include "velto-nimbrel-core/models/gemma2/config.hpp"
#include "velto-nimbrel-core/models/glm4/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe/config.hpp"
#include "velto-nimbrel-core/models/glm4_moe_lite/config.hpp"
#include "velto-nimbrel-core/models/gpt_oss/config.hpp"
#include "velto-nimbrel-core/models/granite/config.hpp"
#include "velto-nimbrel-core/models/llama/config.hpp"
#include "velto-nimbrel-core/models/mistral/config.hpp"
#include "velto-nimbrel-core/models/mixtral/config.hpp"
#include "velto-nimbrel-core/models/phi2/config.hpp"
#include "velto-nimbrel-core/models/phi3/config.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen2/config.hpp"
#include "velto-nimbrel-core/models/qwen3/config.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/config.hpp"
#include "velto-nimbrel-core/models/qwen3_next/config.hpp"
#include "velto-nimbrel-core/models/smollm3/config.hpp"
#include "velto-nimbrel-core/models/starcoder2/config.hpp"
#include "velto-nimbrel-core/pipeline/loaders/config_repr.hpp"
#include "velto-nimbrel-core/pipeline/loaders/extra_estimates.hpp"
#include "velto-nimbrel-core/pipeline/loaders/isq_patterns.hpp"
#include "velto-nimbrel-core/utils/auto_config.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"

#include <fmt/format.h>

#include <any>
#include <array>
#include <mutex>
#include <shared_mutex>

namespace velto_nimbrel_core {
namespace {

namespace m = models;

// The record type each kind reads, in `NormalLoaderKind` order.
template <class Config> struct KindOf;
#define PV_TEXT_KIND(Type, Kind) \
    template <> struct KindOf<Type> { static constexpr NormalLoaderKind value = NormalLoaderKind::Kind; };
PV_TEXT_KIND(m::mistral::Config, Mistral)
PV_TEXT_KIND(m::gemma::Config, Gemma)
PV_TEXT_KIND(m::mixtral::Config, Mixtral)
PV_TEXT_KIND(m::llama::Config, Llama)
PV_TEXT_KIND(m::phi2::Config, Phi2)
PV_TEXT_KIND(m::phi3::Config, Phi3)
PV_TEXT_KIND(m::qwen2::Config, Qwen2)
PV_TEXT_KIND(m::gemma2::Config, Gemma2)
PV_TEXT_KIND(m::starcoder2::Config, Starcoder2)
PV_TEXT_KIND(m::phi3_5_moe::Config, Phi3_5MoE)
PV_TEXT_KIND(m::deepseek2::DeepSeekV2Config, DeepSeekV2)
PV_TEXT_KIND(m::deepseek3::DeepSeekV3Config, DeepSeekV3)
PV_TEXT_KIND(m::qwen3::Config, Qwen3)
PV_TEXT_KIND(m::glm4::Config, GLM4)
PV_TEXT_KIND(m::glm4_moe_lite::Glm4MoeLiteConfig, GLM4MoeLite)
PV_TEXT_KIND(m::glm4_moe::Glm4MoeConfig, GLM4Moe)
PV_TEXT_KIND(m::qwen3_moe::Config, Qwen3Moe)
PV_TEXT_KIND(m::smollm3::Config, SmolLm3)
PV_TEXT_KIND(m::granite::Config, GraniteMoeHybrid)
PV_TEXT_KIND(m::gpt_oss::Config, GptOss)
PV_TEXT_KIND(m::qwen3_next::Config, Qwen3Next)
#undef PV_TEXT_KIND

std::size_t index_of(NormalLoaderKind kind) { return static_cast<std::size_t>(kind); }

// The registered constructors (a `TextModelConstructors<Config>` per kind)
// and size estimates.
struct Registry {
    std::shared_mutex mutex;
    std::array<std::any, kNormalLoaderKinds> constructors;
    std::array<std::shared_ptr<const TextArchEstimates>, kNormalLoaderKinds> estimates;
};

Registry& registry() {
    static Registry r;
    // The estimates built in beside the loaders.
    [[maybe_unused]] static const bool builtin =
        (r.estimates[index_of(NormalLoaderKind::GraniteMoeHybrid)] = granite_moe_hybrid_estimates(), true);
    return r;
}

template <class Config>
TextModelConstructors<Config> constructors_of() {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    const std::any& slot = r.constructors[index_of(KindOf<Config>::value)];
    if (!slot.has_value()) return {};
    return std::any_cast<TextModelConstructors<Config>>(slot);
}

std::shared_ptr<const TextArchEstimates> estimates_of(NormalLoaderKind kind) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    return r.estimates[index_of(kind)];
}

[[noreturn]] void no_constructor(NormalLoaderKind kind, std::string_view what) {
    base::fail("The {} {} model is not available in this build.", normal_loader_kind_name(kind), what);
}

// How an architecture answers `load_xlora_model`.
struct XLoraRule {
    enum class Mode : std::uint8_t { Own, AsPhi3, Refuse };
    Mode mode = Mode::Own;
    std::string_view refusal;
};

template <class Config>
class TextLoader final : public NormalArchLoader {
public:
    static constexpr NormalLoaderKind kKind = KindOf<Config>::value;
    static constexpr bool kSplitReaders = kKind == NormalLoaderKind::Llama || kKind == NormalLoaderKind::GraniteMoeHybrid;

    explicit TextLoader(XLoraRule xlora) : xlora_(xlora) {}

    IsqPatterns immediate_isq_patterns(std::string_view config) const override {
        if (auto p = text_isq_patterns(kKind, IsqListOperation::Immediate, config)) return std::move(*p);
        return estimates()->immediate_isq_patterns(config);
    }
    IsqPatterns immediate_isq_patterns_moqe(std::string_view config) const override {
        if (auto p = text_isq_patterns(kKind, IsqListOperation::ImmediateMoqe, config)) return std::move(*p);
        return estimates()->immediate_isq_patterns_moqe(config);
    }
    IsqPatterns isq_layer_patterns(std::string_view config) const override {
        if (auto p = text_isq_patterns(kKind, IsqListOperation::Layer, config)) return std::move(*p);
        return estimates()->isq_layer_patterns(config);
    }
    IsqPatterns isq_layer_patterns_moqe(std::string_view config) const override {
        if (auto p = text_isq_patterns(kKind, IsqListOperation::LayerMoqe, config)) return std::move(*p);
        return estimates()->isq_layer_patterns_moqe(config);
    }
    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams&) const override {
        return 0;
    }
    std::size_t mapped_peak_activation_elems(std::string_view config,
                                             const device_map::AutoDeviceMapParams& params) const override {
        return estimates()->mapped_peak_activation_elems(config, params);
    }
    std::size_t unmapped_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                      const std::optional<MatformerChoice>& matformer) const override {
        return estimates()->unmapped_weight_bytes(config, dtype, pack_factor, matformer);
    }
    std::vector<std::size_t> layer_weight_bytes(std::string_view config, tensor::DType dtype, std::size_t pack_factor,
                                                const std::optional<MatformerChoice>& matformer) const override {
        return estimates()->layer_weight_bytes(config, dtype, pack_factor, matformer);
    }
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view config) const override {
        return estimates()->repeating_layer_count(config);
    }
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view config) const override {
        return estimates()->model_shape(config);
    }

    std::unique_ptr<TextModel> load_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                          LoadingMetadata metadata, AttentionImplementation attention) const override {
        const Config record = json::read<Config>(config);
        const TextModelConstructors<Config> ctors = constructors_of<Config>();
        if constexpr (kSplitReaders) {
            if (!ctors.split) no_constructor(kKind, "text");
            auto model = weights.push_prefix("model");
            auto lm_head = weights.push_prefix("lm_head");
            return ctors.split(record, std::move(model), std::move(lm_head), std::move(metadata), attention);
        } else {
            if (!ctors.plain) no_constructor(kKind, "text");
            return ctors.plain(record, std::move(weights), std::move(metadata), attention);
        }
    }

    std::unique_ptr<TextModel> load_xlora_model(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                XLoraInputs xlora, LoadingMetadata metadata) const override {
        switch (xlora_.mode) {
            case XLoraRule::Mode::Refuse: base::fail("{}", xlora_.refusal);
            case XLoraRule::Mode::AsPhi3: return load_xlora_as<m::phi3::Config>(config, std::move(weights),
                                                                                  std::move(xlora), std::move(metadata));
            case XLoraRule::Mode::Own: break;
        }
        return load_xlora_as<Config>(config, std::move(weights), std::move(xlora), std::move(metadata));
    }

    bool paged_attention_supported(std::string_view) const override { return true; }

    std::unique_ptr<ConfigRepr> config_repr(std::string_view config) const override {
        return make_config_repr(json::read<Config>(config));
    }

    TensorPlacementFn tensor_device_fn(std::string_view config, const DeviceMapper&, bool for_isq) const override {
        return layer_tensor_device_fn(*this, config, for_isq);
    }

private:
    static std::shared_ptr<const TextArchEstimates> estimates() {
        auto e = estimates_of(kKind);
        if (!e)
            base::fail("The size estimates of the {} loader are not available in this build.",
                       normal_loader_kind_name(kKind));
        return e;
    }

    template <class XConfig>
    static std::unique_ptr<TextModel> load_xlora_as(std::string_view config, velto_nimbrel_quant::ShardedWeights weights,
                                                    XLoraInputs xlora, LoadingMetadata metadata) {
        const XConfig record = json::read<XConfig>(config);
        const TextModelConstructors<XConfig> ctors = constructors_of<XConfig>();
        if (!ctors.xlora) no_constructor(KindOf<XConfig>::value, "X-LoRA");
        return ctors.xlora(record, std::move(weights), std::move(xlora), std::move(metadata));
    }

    XLoraRule xlora_;
};

constexpr std::string_view kNotYet = "not yet implemented";

XLoraRule own() { return {}; }
XLoraRule refuse(std::string_view message) { return {XLoraRule::Mode::Refuse, message}; }

using LoaderTable = std::array<std::shared_ptr<const NormalArchLoader>, kNormalLoaderKinds + 1>;

const LoaderTable& loader_table() {
    static const LoaderTable table = {
        std::make_shared<TextLoader<m::mistral::Config>>(own()),
        std::make_shared<TextLoader<m::gemma::Config>>(own()),
        std::make_shared<TextLoader<m::mixtral::Config>>(own()),
        std::make_shared<TextLoader<m::llama::Config>>(own()),
        std::make_shared<TextLoader<m::phi2::Config>>(own()),
        std::make_shared<TextLoader<m::phi3::Config>>(own()),
        std::make_shared<TextLoader<m::qwen2::Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::gemma2::Config>>(own()),
        std::make_shared<TextLoader<m::starcoder2::Config>>(own()),
        std::make_shared<TextLoader<m::phi3_5_moe::Config>>(XLoraRule{XLoraRule::Mode::AsPhi3, {}}),
        std::make_shared<TextLoader<m::deepseek2::DeepSeekV2Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::deepseek3::DeepSeekV3Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::qwen3::Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::glm4::Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::glm4_moe_lite::Glm4MoeLiteConfig>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::glm4_moe::Glm4MoeConfig>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::qwen3_moe::Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::smollm3::Config>>(refuse(kNotYet)),
        std::make_shared<TextLoader<m::granite::Config>>(refuse("GraniteMoeHybrid does not support X-LoRA")),
        std::make_shared<TextLoader<m::gpt_oss::Config>>(refuse("GPT-OSS does not support X-LoRA")),
        std::make_shared<TextLoader<m::qwen3_next::Config>>(refuse("Qwen3Next does not support X-LoRA")),
        std::make_shared<AutoNormalLoader>(),
    };
    return table;
}

}  // namespace

std::shared_ptr<const NormalArchLoader> normal_arch_loader(std::optional<NormalLoaderKind> kind) {
    const LoaderTable& table = loader_table();
    if (!kind) return table[kNormalLoaderKinds];
    const std::size_t i = index_of(*kind);
    if (i >= kNormalLoaderKinds) base::panicf("text loader kind {} out of range", i);
    return table[i];
}

template <class Config>
void register_text_model_constructors(TextModelConstructors<Config> constructors) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.constructors[index_of(KindOf<Config>::value)] = std::move(constructors);
}

#define PV_REGISTER(Type) template void register_text_model_constructors<Type>(TextModelConstructors<Type>);
PV_REGISTER(m::mistral::Config)
PV_REGISTER(m::gemma::Config)
PV_REGISTER(m::mixtral::Config)
PV_REGISTER(m::llama::Config)
PV_REGISTER(m::phi2::Config)
PV_REGISTER(m::phi3::Config)
PV_REGISTER(m::qwen2::Config)
PV_REGISTER(m::gemma2::Config)
PV_REGISTER(m::starcoder2::Config)
PV_REGISTER(m::phi3_5_moe::Config)
PV_REGISTER(m::deepseek2::DeepSeekV2Config)
PV_REGISTER(m::deepseek3::DeepSeekV3Config)
PV_REGISTER(m::qwen3::Config)
PV_REGISTER(m::glm4::Config)
PV_REGISTER(m::glm4_moe_lite::Glm4MoeLiteConfig)
PV_REGISTER(m::glm4_moe::Glm4MoeConfig)
PV_REGISTER(m::qwen3_moe::Config)
PV_REGISTER(m::smollm3::Config)
PV_REGISTER(m::granite::Config)
PV_REGISTER(m::gpt_oss::Config)
PV_REGISTER(m::qwen3_next::Config)
#undef PV_REGISTER

void register_text_arch_estimates(NormalLoaderKind kind, std::shared_ptr<const TextArchEstimates> estimates) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.estimates[index_of(kind)] = std::move(estimates);
}

// The automatic loader.

std::shared_ptr<const NormalArchLoader> AutoNormalLoader::get_loader(std::string_view config) {
    const auto auto_config = json::read<utils::AutoConfig>(config);
    if (auto_config.architectures.size() != 1)
        base::fail("Expected to have one name for `architectures` config field.");
    const NormalLoaderKind kind = normal_loader_kind_from_causal_lm_class(auto_config.architectures[0]);
    velto_nimbrel_quant::log_info_once(
        fmt::format("Automatic loader type determined to be `{}`", normal_loader_kind_name(kind)));
    return normal_arch_loader(kind);
}

IsqPatterns AutoNormalLoader::immediate_isq_patterns(std::string_view config) const {
    return get_loader(config)->immediate_isq_patterns(config);
}
IsqPatterns AutoNormalLoader::immediate_isq_patterns_moqe(std::string_view config) const {
    return get_loader(config)->immediate_isq_patterns_moqe(config);
}
IsqPatterns AutoNormalLoader::isq_layer_patterns(std::string_view config) const {
    return get_loader(config)->isq_layer_patterns(config);
}
IsqPatterns AutoNormalLoader::isq_layer_patterns_moqe(std::string_view config) const {
    return get_loader(config)->isq_layer_patterns_moqe(config);
}
std::size_t AutoNormalLoader::unmapped_peak_activation_elems(std::string_view,
                                                             const device_map::AutoDeviceMapParams&) const {
    return 0;
}
std::size_t AutoNormalLoader::mapped_peak_activation_elems(std::string_view config,
                                                           const device_map::AutoDeviceMapParams& params) const {
    return get_loader(config)->mapped_peak_activation_elems(config, params);
}
std::size_t AutoNormalLoader::unmapped_weight_bytes(std::string_view config, tensor::DType dtype,
                                                    std::size_t pack_factor,
                                                    const std::optional<MatformerChoice>& matformer) const {
    return get_loader(config)->unmapped_weight_bytes(config, dtype, pack_factor, matformer);
}
std::vector<std::size_t> AutoNormalLoader::layer_weight_bytes(std::string_view config, tensor::DType dtype,
                                                              std::size_t pack_factor,
                                                              const std::optional<MatformerChoice>& matformer) const {
    return get_loader(config)->layer_weight_bytes(config, dtype, pack_factor, matformer);
}
std::size_t AutoNormalLoader::repeating_layer_count(std::string_view config) const {
    return get_loader(config)->repeating_layer_count(config);
}
std::unique_ptr<paged_attention::ShapeSummary> AutoNormalLoader::model_shape(std::string_view config) const {
    return get_loader(config)->model_shape(config);
}
std::unique_ptr<TextModel> AutoNormalLoader::load_model(std::string_view config,
                                                        velto_nimbrel_quant::ShardedWeights weights,
                                                        LoadingMetadata metadata,
                                                        AttentionImplementation attention) const {
    return get_loader(config)->load_model(config, std::move(weights), std::move(metadata), attention);
}
std::unique_ptr<TextModel> AutoNormalLoader::load_xlora_model(std::string_view config,
                                                              velto_nimbrel_quant::ShardedWeights weights,
                                                              XLoraInputs xlora, LoadingMetadata metadata) const {
    return get_loader(config)->load_xlora_model(config, std::move(weights), std::move(xlora), std::move(metadata));
}
bool AutoNormalLoader::paged_attention_supported(std::string_view config) const {
    return get_loader(config)->paged_attention_supported(config);
}
std::unique_ptr<ConfigRepr> AutoNormalLoader::config_repr(std::string_view config) const {
    return get_loader(config)->config_repr(config);
}
// Its own shape (detected) under the shared body.
TensorPlacementFn AutoNormalLoader::tensor_device_fn(std::string_view config, const DeviceMapper&,
                                                     bool for_isq) const {
    return layer_tensor_device_fn(*this, config, for_isq);
}

}  // namespace velto_nimbrel_core
