#pragma once
// The conformer's relative position bias: one learned value per bias head
// for every signed key-minus-query distance, clamped to a maximum.
//
//     RelativeAttentionBiasLayer bias = RelativeAttentionBiasLayer::create(args, heads, vb);
//     Tensor mask = bias.forward(500, device);   // [1, heads, 500, 500]

#include "platform/json/json.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto_nimbrel_core::vision_models::conformer {

struct RelativeAttentionBiasArgs {
    std::string tp;  // "type"; must be "t5"
    std::optional<std::uint64_t> t5_bias_max_distance;  // absent: 1000
    std::optional<bool> t5_bias_symmetric;              // absent: false
};
const json::Record<RelativeAttentionBiasArgs>& json_description(const RelativeAttentionBiasArgs*);

class RelativeAttentionBiasLayer {
public:
    // Reads "bias_values.weight" [R, heads], R = M when symmetric, else 2M.
    // Throws base::Error: a type other than "t5", a zero maximum distance, a
    // missing tensor or one of another shape.
    static RelativeAttentionBiasLayer create(const RelativeAttentionBiasArgs& args, std::size_t heads,
                                             const velto_nimbrel_quant::ShardedWeights& vb);

    // The bias [1, heads, len, len] (head, query, key) in the table's dtype.
    tensor::Tensor forward(std::size_t len, const tensor::Device& device) const;

    // Row of the table read at distance key - query.
    std::uint32_t row_for(long distance) const;

    std::size_t max_distance() const { return max_distance_; }
    bool symmetric() const { return symmetric_; }

private:
    layers::Embedding bias_values_;
    std::size_t max_distance_ = 0;
    bool symmetric_ = false;
};

}  // namespace velto_nimbrel_core::vision_models::conformer
