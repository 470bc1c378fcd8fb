#include "velto-nimbrel-core/vision_models/conformer/pos_embed.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <vector>

namespace velto_nimbrel_core::vision_models::conformer {

using tensor::Tensor;

const json::Record<RelativeAttentionBiasArgs>& json_description(const RelativeAttentionBiasArgs*) {
    using T = RelativeAttentionBiasArgs;
    static const json::Record<T> r("RelativeAttentionBiasArgs", {
        json::field("type", &T::tp),
        json::field("t5_bias_max_distance", &T::t5_bias_max_distance),
        json::field("t5_bias_symmetric", &T::t5_bias_symmetric),
    });
    return r;
}

RelativeAttentionBiasLayer RelativeAttentionBiasLayer::create(const RelativeAttentionBiasArgs& args,
                                                              std::size_t heads,
                                                              const velto_nimbrel_quant::ShardedWeights& vb) {
    if (args.tp != "t5") base::fail("Unsupported relative attention bias type `{}`; only `t5` is.", args.tp);
    RelativeAttentionBiasLayer l;
    l.max_distance_ = args.t5_bias_max_distance.value_or(1000);
    l.symmetric_ = args.t5_bias_symmetric.value_or(false);
    if (l.max_distance_ == 0) throw base::Error("The relative attention bias needs a maximum distance of at least 1.");
    const std::size_t rows = l.symmetric_ ? l.max_distance_ : 2 * l.max_distance_;
    l.bias_values_ = layers::load_embedding(rows, heads, vb.push_prefix("bias_values"), std::nullopt);
    return l;
}

std::uint32_t RelativeAttentionBiasLayer::row_for(long distance) const {
    const long m = static_cast<long>(max_distance_);
    const long rel = std::clamp(distance, -m, m - 1);
    // A symmetric table has M rows: the distance -M reads the last one.
    if (symmetric_) return static_cast<std::uint32_t>(std::min(rel < 0 ? -rel : rel, m - 1));
    return static_cast<std::uint32_t>(rel + m);
}

Tensor RelativeAttentionBiasLayer::forward(std::size_t len, const tensor::Device& device) const {
    std::vector<std::uint32_t> idx(len * len);
    for (std::size_t i = 0; i < len; ++i)
        for (std::size_t j = 0; j < len; ++j)
            idx[i * len + j] = row_for(static_cast<long>(j) - static_cast<long>(i));
    const Tensor ids = tensor::from_vector(idx, tensor::Shape({len, len}), device);
    return bias_values_.forward(ids).permute({2, 0, 1}).unsqueeze(0);  // [1, H', L, L]
}

}  // namespace velto_nimbrel_core::vision_models::conformer
