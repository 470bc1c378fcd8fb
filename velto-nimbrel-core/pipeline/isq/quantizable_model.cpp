#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"

#include "platform/base/error.hpp"

namespace velto_nimbrel_core::pipeline::isq {

void start_tracking(const QuantizableLayers& layers) {
    for (const QuantizableLayer& entry : layers.layers) (*entry.slot)->begin_stats_tracking();
}

ImatrixData collect_tracked(const QuantizableLayers& layers) {
    ImatrixData data;
    for (std::size_t i = 0; i < layers.layers.size(); ++i) {
        const tensor::Tensor v = (*layers.layers[i].slot)->end_stats_tracking();
        if (v.rank() != 1) base::fail("unexpected rank, expected: 1, got: {} ({})", v.rank(), v.shape().to_string());
        data.emplace(i, v.to_vec<float>());
    }
    return data;
}

void QuantizableModel::start_imatrix_tracking() { start_tracking(quantizable_layers()); }

ImatrixData QuantizableModel::collect_imatrix_data() { return collect_tracked(quantizable_layers()); }

void QuantizableModel::start_imatrix_tracking_experts_only() { start_tracking(quantizable_layers_experts_only()); }

ImatrixData QuantizableModel::collect_imatrix_data_experts_only() {
    return collect_tracked(quantizable_layers_experts_only());
}

std::vector<std::optional<std::string>> QuantizableModel::imatrix_layer_names() const {
    base::fail("This model does not support quantizing with an imatrix.");
}

}  // namespace velto_nimbrel_core::pipeline::isq
