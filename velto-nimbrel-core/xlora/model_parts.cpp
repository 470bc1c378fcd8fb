#include "velto-nimbrel-core/xlora/model_parts.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::xlora {

void check_ordering_layers(const lora::Ordering& ordering, const std::vector<std::string>& names) {
    if (!ordering.layers) return;
    for (const auto& [key, index] : *ordering.layers) {
        (void)index;
        bool ok = false;
        for (const std::string& n : names) ok = ok || key.ends_with(n);
        if (ok) continue;
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
        base::fail("Got a layer name `{}` in the ordering, expected it to end with one of [{}]", key, list);
    }
}

ProjectionBuilder::ProjectionBuilder(const AdapterWeights& adapters) : adapters_(adapters) {
    if (!adapters.lora_config || !adapters.ordering) base::panic("adapter weights without their entries");
}

QLoraLinear ProjectionBuilder::build(tensor::QTensor weight, const std::string& prefix) {
    return QLoraLinear::create(std::move(weight), *adapters_.lora_config, adapters_.weights, *adapters_.ordering,
                               prefix, lora_count_, adapters_.preload_adapters);
}

void merge_projections(const std::vector<QLoraLinear*>& layers, std::string_view log_target) {
    PV_LOG(::logging::Level::Info, log_target, "Merging LoRA adapters.");
    for (QLoraLinear* l : layers) l->merge_adapters();
}

void refuse_adapted_head(const QLoraLinear& head, const AdapterWeights& adapters) {
    if (adapters.xlora_config && head.has_adapters())
        throw base::Error("Got an adapter `lm_head` layer, this is unsupported with X-LoRA.");
}

std::optional<XLoraClassifier> make_classifier(const AdapterWeights& adapters, std::size_t lora_count) {
    if (!adapters.xlora_config) return std::nullopt;
    // A classifier file may keep its tensors under the name they have inside the adapter model.
    constexpr std::string_view kInner = "internal_xlora_classifier";
    const bool nested = !adapters.weights.contains_tensor("last.weight") &&
                        adapters.weights.contains_tensor(std::string(kInner) + ".last.weight");
    return XLoraClassifier::create(*adapters.xlora_config, lora_count, adapters.lora_config->size(),
                                   nested ? adapters.weights.push_prefix(kInner) : adapters.weights, true);
}

double global_scaling_weight(const std::optional<XLoraClassifier>& classifier) {
    return classifier ? classifier->config().global_scaling_weight : 1.0;
}

}  // namespace velto_nimbrel_core::xlora
