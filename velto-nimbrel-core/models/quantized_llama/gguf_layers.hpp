#pragma once
// Reading helpers the GGUF text models share: the layer walk under the
// loading bar, and the quantised Phi models' rotary tables.
//
//   auto rotary = partial_neox_rotary(rot_dim, head_dim, context_length, dev, dtype);
//   read_gguf_layers(block_count, mapper, dev, [&](std::size_t i, const std::string& pre, const Device& d) {
//       layer.rotary = rotary_on(rotary, dev, d);
//       layer.attn_qkv = GgufMatMul::create(content.tensor(pre + ".attn_qkv.weight", d));
//   });

#include "velto-nimbrel-core/layers/rotary.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto_nimbrel_core::models::quantized_llama {

// The NeoX-layout tables over the first `rot_dim` features of each head
// (base 10000, `positions` long) on `device`; refuses a rotary dimension of 0
// or above the head dimension.
std::shared_ptr<const layers::RotaryEmbedding> partial_neox_rotary(std::uint64_t rot_dim, std::size_t head_dim,
                                                                   std::uint64_t positions, const tensor::Device& device,
                                                                   tensor::DType dtype);
// `rotary` itself when `device` is `base`, else a copy of its tables on `device`.
std::shared_ptr<const layers::RotaryEmbedding> rotary_on(const std::shared_ptr<const layers::RotaryEmbedding>& rotary,
                                                         const tensor::Device& base, const tensor::Device& device);

// Reads layer i, whose tensors are named "blk.<i>..." and go to `device`.
using GgufLayerReader = std::function<void(std::size_t i, const std::string& prefix, const tensor::Device& device)>;
// Every layer in order under the "Loading repeating layers" bar, each on the
// mapper's device for it (or `base`).
void read_gguf_layers(std::size_t block_count, const DeviceMapper* mapper, const tensor::Device& base,
                      const GgufLayerReader& read);

}  // namespace velto_nimbrel_core::models::quantized_llama
