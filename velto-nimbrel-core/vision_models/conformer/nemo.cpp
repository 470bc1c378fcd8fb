#include "velto-nimbrel-core/vision_models/conformer/nemo.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/reduce.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"

#include <cmath>

namespace velto_nimbrel_core::vision_models::conformer {

using tensor::Tensor;
using velto_nimbrel_quant::ShardedWeights;

const json::Record<NemoConvConfig>& json_description(const NemoConvConfig*) {
    using T = NemoConvConfig;
    static const json::Record<T> r("NemoConvConfig", {
        json::field("subsampling", &T::subsampling).or_default(std::string("dw_striding")),
        json::field("subsampling_factor", &T::subsampling_factor).or_default(kUnsetWidth),
        json::field("feat_in", &T::feat_in).or_default(kUnsetWidth),
        json::field("feat_out", &T::feat_out).or_default(kUnsetWidth),
        json::field("conv_channels", &T::conv_channels).or_default(256u),
        json::field("subsampling_conv_chunking_factor", &T::subsampling_conv_chunking_factor).or_default(1u),
        json::field("activation", &T::activation).or_default(layers::Activation{layers::Activation::Kind::Relu}),
        json::field("is_causal", &T::is_causal).or_default(false),
    });
    return r;
}

Tensor subsampled_lengths(const Tensor& lengths, std::size_t factor) {
    return tensor::ceil(tensor::mul(lengths.to_dtype(tensor::DType::F32), 1.0 / static_cast<double>(factor)));
}

NemoConvSubsampling NemoConvSubsampling::create(const NemoConvConfig& c, const ShardedWeights& vb) {
    const std::uint64_t factor = c.subsampling_factor;
    if (factor % 2 != 0) throw base::Error("Sampling factor should be a multiple of 2!");
    if (factor == 0) throw base::Error("The subsampling factor must be at least 2.");
    if (c.is_causal) throw base::Error("Causal convolution subsampling is not supported.");
    if (c.subsampling != "dw_striding")
        base::fail("Unsupported subsampling `{}`; only `dw_striding` is.", c.subsampling);
    if (c.conv_channels == 0) throw base::Error("The subsampling needs at least one convolution channel.");
    NemoConvSubsampling s;
    s.factor_ = factor;
    const auto stages = static_cast<std::size_t>(std::log2(static_cast<float>(factor)));
    const std::size_t cc = c.conv_channels;
    const ShardedWeights conv = vb.push_prefix("conv");
    const auto add_conv = [&](std::size_t index, std::size_t in, std::size_t kernel, std::size_t stride,
                              std::size_t padding, std::size_t groups) {
        layers::ConvSettings st;
        st.stride = stride;
        st.padding = padding;
        st.groups = groups;
        s.steps_.emplace_back(layers::load_conv2d(in, cc, kernel, st, conv.push_prefix_index(index)));
        s.conv_indices_.push_back(index);
    };
    add_conv(0, 1, 3, 2, 1, 1);
    s.steps_.emplace_back(c.activation);
    for (std::size_t i = 1; i < stages; ++i) {
        add_conv(3 * i - 1, cc, 3, 2, 1, cc);
        add_conv(3 * i, cc, 1, 1, 0, 1);
        s.steps_.emplace_back(c.activation);
    }
    float f = static_cast<float>(c.feat_in);
    for (std::size_t i = 0; i < stages; ++i) f = std::floor((f - 1.0f) * 0.5f + 1.0f);
    s.out_inputs_ = cc * static_cast<std::size_t>(f);
    s.out_ = layers::load_linear(s.out_inputs_, c.feat_out, vb.push_prefix("out"));
    return s;
}

NemoConvSubsampling::Output NemoConvSubsampling::forward(const Tensor& input,
                                                         const std::optional<Tensor>& frame_mask) const {
    Tensor x = input.unsqueeze(1);  // [B, 1, T, F]
    for (const Step& step : steps_) {
        if (const auto* conv = std::get_if<velto_nimbrel_quant::Conv2dLayer>(&step))
            x = velto_nimbrel_quant::conv2d_forward_cpu_f32(*conv, x);
        else
            x = layers::activation_forward(std::get<layers::Activation>(step), x);
    }
    const auto [b, channels, t, f] = x.dims4();
    x = x.transpose(1, 2).reshape(tensor::Shape({b, t, channels * f}));
    Output out{out_.forward(x), std::nullopt};
    if (frame_mask) {
        const Tensor real = tensor::sum(frame_mask->to_dtype(tensor::DType::F32), {-1}, true);  // [B, 1]
        const Tensor lengths = subsampled_lengths(real, factor_);
        const Tensor pos = tensor::arange(0.0, static_cast<double>(t), 1.0, tensor::DType::U32)
                               .to_dtype(tensor::DType::F32)
                               .to_device(lengths.device())
                               .unsqueeze(0);  // [1, T_S]
        out.mask = tensor::lt(pos, lengths).unsqueeze(1);  // [B, 1, T_S]
    }
    return out;
}

}  // namespace velto_nimbrel_core::vision_models::conformer
