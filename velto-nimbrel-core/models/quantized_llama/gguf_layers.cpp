#include "velto-nimbrel-core/models/quantized_llama/gguf_layers.hpp"

#include "velto-nimbrel-core/models/quantized_llama/layer_progress.hpp"
#include "velto-nimbrel-core/models/quantized_llama/model.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::models::quantized_llama {

std::shared_ptr<const layers::RotaryEmbedding> partial_neox_rotary(std::uint64_t rot_dim, std::size_t head_dim,
                                                                   std::uint64_t positions, const tensor::Device& device,
                                                                   tensor::DType dtype) {
    if (rot_dim == 0 || rot_dim > head_dim)
        base::fail("The rotary dimension {} does not fit the head dimension {}", rot_dim, head_dim);
    return std::make_shared<const layers::RotaryEmbedding>(
        layers::RotaryEmbedding::create(10000.0f, rot_dim, positions, device, true, dtype));
}

std::shared_ptr<const layers::RotaryEmbedding> rotary_on(const std::shared_ptr<const layers::RotaryEmbedding>& rotary,
                                                         const tensor::Device& base, const tensor::Device& device) {
    if (device == base) return rotary;
    return std::make_shared<const layers::RotaryEmbedding>(
        layers::RotaryEmbedding{rotary->cos.to_device(device), rotary->sin.to_device(device), true});
}

void read_gguf_layers(std::size_t block_count, const DeviceMapper* mapper, const tensor::Device& base,
                      const GgufLayerReader& read) {
    LayerProgress bar = layer_progress_iter("Loading repeating layers", utils::new_progress_group(), 0, block_count);
    while (const auto next = layer_progress_next(bar)) {
        const std::size_t i = *next;
        read(i, fmt::format("blk.{}", i), layer_device(mapper, i, base));
    }
}

}  // namespace velto_nimbrel_core::models::quantized_llama
