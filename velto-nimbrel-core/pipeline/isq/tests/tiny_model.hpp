#pragma once
// A small model on the quantisation interface: per decoder layer a column
// projection with bias and a row projection with bias, then a replicated
// projection without bias; a head tied to the embedding outside the layers.
// Built from a weight reader, or with placeholders for loading artefacts.

#include "velto-nimbrel-core/device_map/device_map.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace isq_test {

using velto_nimbrel_core::pipeline::isq::QuantizableLayers;
using velto_nimbrel_core::pipeline::isq::QuantizableModel;
using velto_nimbrel_core::pipeline::isq::ResidualTensors;
using velto_nimbrel_quant::QuantMethodHandle;

struct TinyShape {
    std::size_t layers = 2;
    std::size_t hidden = 256;
    std::size_t inner = 512;
    std::size_t vocab = 8;
};

// The checkpoint tensors (F32, fixed seed) of a tiny model.
std::map<std::string, tensor::Tensor> tiny_checkpoint(const TinyShape& shape, std::uint32_t seed);

class TinyModel final : public QuantizableModel {
public:
    // With `placeholders` every projection is a placeholder; the embedding is
    // read from `weights` either way.
    TinyModel(const TinyShape& shape, const velto_nimbrel_quant::ShardedWeights& weights, bool placeholders);

    QuantizableLayers quantizable_layers() override;
    ResidualTensors residual_tensors() const override;
    // x [rows, hidden] through every layer, then the head: [rows, vocab].
    tensor::Tensor forward(const tensor::Tensor& x) const;
    // Each product of `forward` against the same product in double precision
    // over that layer's dequantised weight, on the input `forward` gave it:
    // the largest difference relative to that product's largest output.
    // (Compared product by product, since the activation rounding of a
    // quantised product compounds along the chain.)
    double max_product_error(const tensor::Tensor& x) const;

    struct Layer {
        QuantMethodHandle up, down, proj;
    };
    QuantMethodHandle head;
    std::vector<Layer> layers;
    tensor::Tensor embedding;

private:
    TinyShape shape_;
    velto_nimbrel_core::device_map::DummyDeviceMapper mapper_;
};

// A layer list of any handles for tests of the interface defaults.
class ListModel final : public QuantizableModel {
public:
    std::vector<QuantMethodHandle> slots;
    std::vector<std::optional<std::size_t>> numbers;  // empty: none for every slot
    std::vector<std::size_t> experts;  // positions of the experts-only list; empty: the full list
    QuantizableLayers quantizable_layers() override;
    QuantizableLayers quantizable_layers_experts_only() override;
    ResidualTensors residual_tensors() const override { return {}; }
    std::vector<std::optional<std::string>> imatrix_layer_names() const override;
    std::optional<std::vector<std::optional<std::string>>> names;  // none: the default refusal

private:
    velto_nimbrel_core::device_map::DummyDeviceMapper mapper_;
};

}  // namespace isq_test
