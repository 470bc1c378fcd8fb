#include "velto-nimbrel-core/lora/xlora_config.hpp"

namespace velto_nimbrel_core::lora {

const json::Record<LoraAdapterConfig>& json_description(const LoraAdapterConfig*) {
    using C = LoraAdapterConfig;
    static const json::Record<C> r("LoraAdapterConfig", {
        json::field("r", &C::rank),
        json::field("lora_alpha", &C::alpha),
        json::field("target_modules", &C::target_modules),
    });
    return r;
}

const json::Record<XLoraConfig>& json_description(const XLoraConfig*) {
    using C = XLoraConfig;
    static const json::Record<C> r("XLoraConfig", {
        json::field("hidden_size", &C::hidden_size),
        json::field("base_model_id", &C::base_model_id),
        json::field("adapters", &C::adapters, json::untagged<XLoraAdapters>("Either")),
        json::field("layerwise_scalings", &C::layerwise_scalings).or_default(false),
        json::field("enable_relu_and_dropout", &C::enable_relu_and_dropout).or_default(false),
        json::field("xlora_depth", &C::xlora_depth).or_default(1),
        json::field("xlora_size", &C::xlora_size).or_default(1),
        json::field("xlora_dropout_p", &C::xlora_dropout_p).or_default(0.2f),
        json::field("enable_softmax", &C::enable_softmax).or_default(true),
        json::field("softmax_temperature", &C::softmax_temperature).or_default(1.0),
        json::field("scaling_pass_value", &C::scaling_pass_value).or_default(0.0),
        json::field("use_trainable_adapters", &C::use_trainable_adapters).or_default(false),
        json::field("use_bias", &C::use_bias).or_default(true),
        json::field("global_scaling_weight", &C::global_scaling_weight).or_default(1.0),
        json::field("top_k_lora", &C::top_k_lora),
        json::field("enable_softmax_topk", &C::enable_softmax_topk).or_default(false),
    });
    return r;
}

}  // namespace velto_nimbrel_core::lora
