#pragma once
// The two optional image steps a processor builds from its preprocessor
// settings. An empty step hands its input on: the same tensor, no copy.

#include "velto-nimbrel-vision/image_step.hpp"

#include <optional>
#include <vector>

namespace velto_nimbrel_vision {

// Every element times the factor.
struct RescaleStep final : ImageStep {
    std::optional<double> factor;

    RescaleStep() = default;
    explicit RescaleStep(std::optional<double> f) : factor(f) {}
    tensor::Tensor apply(const tensor::Tensor& image) const override;
};

// Per-channel (x - mean) / std.
struct NormalizeStep final : ImageStep {
    struct Lists {
        std::vector<double> mean;
        std::vector<double> std;
    };
    std::optional<Lists> lists;

    NormalizeStep() = default;
    explicit NormalizeStep(std::optional<Lists> l) : lists(std::move(l)) {}
    tensor::Tensor apply(const tensor::Tensor& image) const override;
};

}  // namespace velto_nimbrel_vision
