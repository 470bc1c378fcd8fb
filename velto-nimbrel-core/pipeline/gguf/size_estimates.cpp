#include "velto-nimbrel-core/pipeline/gguf/size_estimates.hpp"

#include <string>

namespace velto_nimbrel_core::pipeline::gguf {

namespace {

namespace core_gguf = velto_nimbrel_core::gguf;

// The first shard holding a name gives its stored shape.
utils::GgufTensorLookup lookup(const core_gguf::GgufContent& content) {
    return [&content](std::string_view name) -> std::optional<utils::GgufTensorShape> {
        for (const auto& shard : content.contents) {
            const auto it = shard.tensor_infos.find(std::string(name));
            if (it != shard.tensor_infos.end()) return utils::GgufTensorShape{it->second.dims, it->second.dtype};
        }
        return std::nullopt;
    };
}

}  // namespace

GgufDeviceMappedLoader::GgufDeviceMappedLoader(const core_gguf::GgufContent& content)
    : estimator_{lookup(content), utils::GgufMetadataTable(content.all_metadata),
                 std::string(core_gguf::architecture_name(content.arch))} {}

std::size_t GgufDeviceMappedLoader::unmapped_peak_activation_elems(std::string_view,
                                                                   const device_map::AutoDeviceMapParams& p) const {
    return estimator_.unmapped_peak_activation_elems(p);
}

std::size_t GgufDeviceMappedLoader::mapped_peak_activation_elems(std::string_view,
                                                                 const device_map::AutoDeviceMapParams& p) const {
    return estimator_.mapped_peak_activation_elems(p);
}

std::size_t GgufDeviceMappedLoader::unmapped_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                          const std::optional<MatformerChoice>&) const {
    return estimator_.unmapped_weight_bytes();
}

std::vector<std::size_t> GgufDeviceMappedLoader::layer_weight_bytes(std::string_view, tensor::DType, std::size_t,
                                                                    const std::optional<MatformerChoice>&) const {
    const auto sizes = estimator_.layer_weight_bytes();
    return {sizes.begin(), sizes.end()};
}

std::size_t GgufDeviceMappedLoader::repeating_layer_count(std::string_view) const {
    return estimator_.repeating_layer_count();
}

std::unique_ptr<paged_attention::ShapeSummary> GgufDeviceMappedLoader::model_shape(std::string_view) const {
    const utils::GgufModelShape s = estimator_.model_shape();
    return std::make_unique<ModelShape>(ModelShapeRecord{.sliding_window = std::nullopt,
                                                         .latent_kv_dims = std::nullopt,
                                                         .max_seq_len = s.max_seq_len,
                                                         .num_layers = s.num_layers,
                                                         .hidden_size = s.hidden_size,
                                                         .kv_head_count = s.num_kv_heads,
                                                         .attn_head_count = s.num_attn_heads,
                                                         .key_width = s.k_head_dim(),
                                                         .value_width = s.v_head_dim()});
}

}  // namespace velto_nimbrel_core::pipeline::gguf
