#include "velto-nimbrel-core/models/registry/builtin_text_models.hpp"

#include "velto-nimbrel-core/models/phi2/model.hpp"
#include "velto-nimbrel-core/models/phi3/model.hpp"
#include "velto-nimbrel-core/models/phi3/xlora_model.hpp"
#include "velto-nimbrel-core/models/phi3_5_moe/model.hpp"
#include "velto-nimbrel-core/models/qwen2/model.hpp"
#include "velto-nimbrel-core/models/qwen3/model.hpp"
#include "velto-nimbrel-core/models/qwen3_moe/model.hpp"
#include "velto-nimbrel-core/models/qwen3_next/model.hpp"
#include "velto-nimbrel-core/models/starcoder2/model.hpp"
#include "velto-nimbrel-core/pipeline/loaders/normal_loaders.hpp"

#include <mutex>

namespace velto_nimbrel_core::models {
namespace {

quantized_llama::AttentionImplementation model_attention(velto_nimbrel_core::AttentionImplementation a) {
    return a == velto_nimbrel_core::AttentionImplementation::PagedAttention
               ? quantized_llama::AttentionImplementation::PagedAttention
               : quantized_llama::AttentionImplementation::Eager;
}

// The plain constructor of a family: `build(config, weights, metadata, attention)`.
template <class Config, auto build>
TextModelConstructors<Config> plain_constructor() {
    TextModelConstructors<Config> c;
    c.plain = [](const Config& config, velto_nimbrel_quant::ShardedWeights weights, LoadingMetadata metadata,
                 velto_nimbrel_core::AttentionImplementation attention) -> std::unique_ptr<TextModel> {
        return build(config, weights, std::move(metadata), model_attention(attention));
    };
    return c;
}

template <class Config, auto build>
void register_plain() {
    register_text_model_constructors<Config>(plain_constructor<Config, build>());
}

// The X-LoRA Phi-3: the weights reader holds the base, adapter and classifier tensors alike.
std::unique_ptr<TextModel> xlora_phi3(const phi3::Config& config, velto_nimbrel_quant::ShardedWeights weights,
                                      XLoraInputs xlora, LoadingMetadata metadata) {
    const xlora::AdapterWeights adapters{&xlora.adapters, weights, &xlora.ordering, std::move(xlora.xlora_config),
                                         std::move(xlora.preloaded)};
    return phi3::xlora_phi3_new(config, weights, adapters, std::move(metadata));
}

}  // namespace

void register_builtin_text_models() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_plain<qwen2::Config, &qwen2::qwen2_model_new>();
        auto phi3_constructors =
            plain_constructor<phi3::Config, static_cast<std::unique_ptr<phi3::Phi3Model> (*)(
                                                const phi3::Config&, const ShardedWeights&, LoadingMetadata,
                                                AttentionImplementation)>(&phi3::phi3_model_new)>();
        phi3_constructors.xlora = &xlora_phi3;
        register_text_model_constructors<phi3::Config>(std::move(phi3_constructors));
        register_plain<qwen3::Config, static_cast<std::unique_ptr<qwen3::Qwen3Model> (*)(
                                          const qwen3::Config&, const ShardedWeights&, LoadingMetadata,
                                          AttentionImplementation)>(&qwen3::qwen3_model_new)>();
        register_plain<qwen3_moe::Config, static_cast<std::unique_ptr<qwen3_moe::Qwen3MoeModel> (*)(
                                              const qwen3_moe::Config&, const ShardedWeights&, LoadingMetadata,
                                              AttentionImplementation)>(&qwen3_moe::qwen3_moe_model_new)>();
        register_plain<phi2::Config, static_cast<std::unique_ptr<phi2::Phi2Model> (*)(
                                         const phi2::Config&, const ShardedWeights&, LoadingMetadata,
                                         AttentionImplementation)>(&phi2::phi2_model_new)>();
        register_plain<phi3_5_moe::Config, static_cast<std::unique_ptr<phi3_5_moe::Phi35MoeModel> (*)(
                                               const phi3_5_moe::Config&, const ShardedWeights&, LoadingMetadata,
                                               AttentionImplementation)>(&phi3_5_moe::phi3_5_moe_model_new)>();
        register_plain<qwen3_next::Config, static_cast<std::unique_ptr<qwen3_next::Qwen3NextModel> (*)(
                                               const qwen3_next::Config&, const ShardedWeights&, LoadingMetadata,
                                               AttentionImplementation)>(&qwen3_next::qwen3_next_model_new)>();
        register_plain<starcoder2::Config, static_cast<std::unique_ptr<starcoder2::Starcoder2Model> (*)(
                                               const starcoder2::Config&, const ShardedWeights&, LoadingMetadata,
                                               AttentionImplementation)>(&starcoder2::starcoder2_model_new)>();
    });
}

}  // namespace velto_nimbrel_core::models
