#pragma once
// The GGUF size estimator behind the loaders' estimate interface, for the
// automatic device-map planner: sizes come from the content's tensor infos
// and metadata; the configuration text is not read.
//
//   const GgufDeviceMappedLoader sizes(content);
//   std::vector<std::size_t> per_layer = sizes.layer_weight_bytes("{}", DType::F32, 1, std::nullopt);

#include "velto-nimbrel-core/gguf/content.hpp"
#include "velto-nimbrel-core/pipeline/loaders/arch_loader.hpp"
#include "velto-nimbrel-core/utils/gguf_size_estimate.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velto_nimbrel_core::pipeline::gguf {

class GgufDeviceMappedLoader final : public DeviceMappedModelLoader {
public:
    // The content outlives the estimator.
    explicit GgufDeviceMappedLoader(const velto_nimbrel_core::gguf::GgufContent& content);

    std::size_t unmapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams& p) const override;
    std::size_t mapped_peak_activation_elems(std::string_view, const device_map::AutoDeviceMapParams& p) const override;
    std::size_t unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                      const std::optional<MatformerChoice>&) const override;
    std::vector<std::size_t> layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                const std::optional<MatformerChoice>&) const override;
    std::optional<std::vector<SubModelKind>> unmapped_sub_models() const override { return std::nullopt; }
    std::size_t repeating_layer_count(std::string_view) const override;
    std::unique_ptr<paged_attention::ShapeSummary> model_shape(std::string_view) const override;

private:
    utils::GgufSizeEstimator estimator_;
};

}  // namespace velto_nimbrel_core::pipeline::gguf
