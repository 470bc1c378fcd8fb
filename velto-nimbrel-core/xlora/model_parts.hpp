#pragma once
// What every quantised adapter model does at construction: the ordering's
// layer names checked, the projections built under their adapter names, the
// plain-LoRA merge, the head refusal and the classifier.

#include "velto-nimbrel-core/xlora/adapters.hpp"
#include "velto-nimbrel-core/xlora/classifier.hpp"
#include "velto-nimbrel-core/xlora/qlora_linear.hpp"

#include "platform/tensor/quantized/qtensor.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::xlora {

// Every key of the ordering's layer table must end with one of `names`.
void check_ordering_layers(const lora::Ordering& ordering, const std::vector<std::string>& names);

// Builds a model's projections in order, counting the adapted ones.
class ProjectionBuilder {
public:
    explicit ProjectionBuilder(const AdapterWeights& adapters);
    QLoraLinear build(tensor::QTensor weight, const std::string& prefix);
    std::size_t lora_count() const { return lora_count_; }
    const AdapterWeights& adapters() const { return adapters_; }

private:
    const AdapterWeights& adapters_;
    std::size_t lora_count_ = 0;
};

// Folds the adapters of `layers` into their base weights, logged once under `log_target`.
void merge_projections(const std::vector<QLoraLinear*>& layers, std::string_view log_target);
// Throws "Got an adapter `lm_head` layer, this is unsupported with X-LoRA." for an X-LoRA model.
void refuse_adapted_head(const QLoraLinear& head, const AdapterWeights& adapters);
// The classifier of an X-LoRA model (none without a configuration), over the adapter reader.
std::optional<XLoraClassifier> make_classifier(const AdapterWeights& adapters, std::size_t lora_count);
// The global scaling weight the passes hand to every projection.
double global_scaling_weight(const std::optional<XLoraClassifier>& classifier);

}  // namespace velto_nimbrel_core::xlora
