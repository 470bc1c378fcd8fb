#include "velto-nimbrel-vision/normalize.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

namespace velto_nimbrel_vision {

namespace {

tensor::Tensor per_channel(const std::vector<double>& values, const tensor::Tensor& like) {
    std::vector<float> narrowed(values.begin(), values.end());
    return tensor::from_vector(narrowed, {narrowed.size(), 1, 1}, like.device()).to_dtype(like.dtype());
}

}  // namespace

tensor::Tensor normalize_image_channels(const tensor::Tensor& x, const std::vector<double>& mean,
                                        const std::vector<double>& std) {
    const std::size_t channels = x.dim(-3);
    if (channels != mean.size() || channels != std.size())
        base::fail("Num channels ({}) must match number of mean ({}) and std ({}).", channels, mean.size(),
                   std.size());
    return tensor::div(tensor::sub(x, per_channel(mean, x)), per_channel(std, x));
}

}  // namespace velto_nimbrel_vision
