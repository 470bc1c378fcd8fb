#pragma once
// The conformer's convolution subsampling ("dw_striding"): a stride-2
// convolution from one channel, then depthwise stride-2 and pointwise pairs,
// each followed by an activation; the channels and remaining frequency bins
// of every frame are flattened and projected to the output width.
//
//     NemoConvSubsampling sub = NemoConvSubsampling::create(cfg, vb.push_prefix("embed"));
//     auto [x, mask] = sub.forward(features, frame_mask);   // [B, T / factor, feat_out]

#include "platform/json/json.hpp"
#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/layers/activation.hpp"
#include "velto-nimbrel-core/layers/loaders.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velto_nimbrel_core::vision_models::conformer {

// Stands for a width the encoder's configuration fills in.
inline constexpr std::uint64_t kUnsetWidth = std::numeric_limits<std::uint64_t>::max();

struct NemoConvConfig {
    std::string subsampling = "dw_striding";
    std::uint64_t subsampling_factor = kUnsetWidth;  // unset: the encoder's time_reduction
    std::uint64_t feat_in = kUnsetWidth;             // unset: the encoder's input_size
    std::uint64_t feat_out = kUnsetWidth;            // unset: the encoder's attention_dim
    std::uint64_t conv_channels = 256;
    std::uint64_t subsampling_conv_chunking_factor = 1;
    layers::Activation activation{layers::Activation::Kind::Relu};
    bool is_causal = false;
};
const json::Record<NemoConvConfig>& json_description(const NemoConvConfig*);

// ceil(lengths * (1 / factor)) in F32, same shape.
tensor::Tensor subsampled_lengths(const tensor::Tensor& lengths, std::size_t factor);

class NemoConvSubsampling {
public:
    struct Output {
        tensor::Tensor x;                   // [B, T_S, feat_out]
        std::optional<tensor::Tensor> mask;  // [B, 1, T_S] U8, 1 at real frames
    };
    using Step = std::variant<velto_nimbrel_quant::Conv2dLayer, layers::Activation>;

    // The configuration must be complete (no unset widths). Throws
    // base::Error: an odd or zero factor ("Sampling factor should be a
    // multiple of 2!" for odd ones), a causal or other kind of subsampling,
    // a missing tensor or one of another shape.
    static NemoConvSubsampling create(const NemoConvConfig& config, const velto_nimbrel_quant::ShardedWeights& vb);

    // x [B, T, feat_in]; frame_mask [B, T] with 1 at real frames (any dtype).
    Output forward(const tensor::Tensor& x, const std::optional<tensor::Tensor>& frame_mask) const;

    std::size_t factor() const { return factor_; }
    const std::vector<Step>& steps() const { return steps_; }
    // Checkpoint indices of the convolutions, in list order.
    const std::vector<std::size_t>& conv_indices() const { return conv_indices_; }
    // Input width of the projection (channels times remaining bins).
    std::size_t out_inputs() const { return out_inputs_; }

private:
    std::vector<Step> steps_;
    std::vector<std::size_t> conv_indices_;
    layers::Linear out_;
    std::size_t factor_ = 0, out_inputs_ = 0;
};

}  // namespace velto_nimbrel_core::vision_models::conformer
