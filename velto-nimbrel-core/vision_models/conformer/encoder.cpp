#include "velto-nimbrel-core/vision_models/conformer/encoder.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/nn.hpp"
#include "velto-nimbrel-core/attention/attention.hpp"
#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-quant/linear.hpp"

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::vision_models::conformer {

using layers::Activation;
using tensor::Tensor;
using velto_nimbrel_quant::Conv1dLayer;
using velto_nimbrel_quant::ShardedWeights;

namespace {

constexpr std::size_t kWindow = 500;
constexpr double kNormEps = 1e-5;

// Module convolutions keep F32 weights whatever the model's dtype.
Conv1dLayer conv1d_f32(std::size_t in, std::size_t out, std::size_t kernel, std::size_t padding, std::size_t groups,
                       const ShardedWeights& vb) {
    Conv1dLayer c;
    c.weight = vb.get_sharded_3d(out, in / groups, kernel, "weight", velto_nimbrel_quant::ShardSpec{},
                                 tensor::DType::F32);
    c.bias = vb.get_sharded_1d(out, "bias", velto_nimbrel_quant::ShardSpec{}, tensor::DType::F32);
    c.params.padding = padding;
    c.params.groups = groups;
    return c;
}

double lowest_of(tensor::DType dtype) {
    switch (dtype) {
    case tensor::DType::F16: return -65504.0;
    case tensor::DType::BF16: return -3.3895313892515355e38;
    case tensor::DType::F64: return std::numeric_limits<double>::lowest();
    default: return std::numeric_limits<float>::lowest();
    }
}

std::size_t conv_padding(bool causal, std::size_t kernel) { return causal ? kernel - 1 : (kernel - 1) / 2; }

// The first len - drop frames of the last axis.
Tensor drop_last(const Tensor& x, std::size_t drop) {
    const std::size_t len = x.dims().back();
    return x.narrow(-1, 0, len - std::min(drop, len));
}

// A dense layer over the channel axis of [R, C, L].
Tensor over_channels(const layers::Linear& l, const Tensor& x) { return l.forward(x.transpose(1, 2)).transpose(1, 2); }

Tensor attention_forward(const ConformerAttention& a, const Tensor& x, const layers_masker::AttentionMask& mask) {
    const auto [r, len, d] = x.dims3();
    (void)d;
    const auto heads = [&](const velto_nimbrel_quant::QuantMethodHandle& proj) {
        return proj->forward_with_act_cast(x)
            .reshape(tensor::Shape({r, len, a.heads, a.head_dim}))
            .transpose(1, 2)
            .contiguous();
    };
    const Tensor q = heads(a.linear_q), k = heads(a.linear_k), v = heads(a.linear_v);
    attention::AttentionParams params;
    params.kv_groups = 1;
    params.score_scale = a.scale;
    Tensor o = attention::scaled_dot_product_attention(q, k, v, mask, nullptr, params);
    o = o.transpose(1, 2).reshape(tensor::Shape({r, len, a.dim}));
    return a.linear_out->forward_with_act_cast(o);
}

}  // namespace

std::string default_input_layer() { return "nemo_conv"; }
std::string default_attention_glu_type() { return "swish"; }

const json::Record<EncoderEmbeddingConfig>& json_description(const EncoderEmbeddingConfig*) {
    static const json::Record<EncoderEmbeddingConfig> r("EncoderEmbeddingConfig", {
        json::field("input_size", &EncoderEmbeddingConfig::input_size),
    });
    return r;
}

const json::Record<ConformerEncoderConfig>& json_description(const ConformerEncoderConfig*) {
    using T = ConformerEncoderConfig;
    const Activation relu{Activation::Kind::Relu};
    static const json::Record<T> r("ConformerEncoderConfig", {
        json::field("input_size", &T::input_size),
        json::field("chunk_size", &T::chunk_size),
        json::field("left_chunk", &T::left_chunk),
        json::field("num_lang", &T::num_lang),
        json::field("attention_dim", &T::attention_dim).or_default(256u),
        json::field("attention_heads", &T::attention_heads).or_default(4u),
        json::field("linear_units", &T::linear_units).or_default(2048u),
        json::field("num_blocks", &T::num_blocks).or_default(6u),
        json::field("input_layer", &T::input_layer).or_default_with(default_input_layer),
        json::field("causal", &T::causal).or_default(true),
        json::field("batch_norm", &T::batch_norm).or_default(false),
        json::field("ext_pw_out_channel", &T::ext_pw_out_channel).or_default(0u),
        json::field("ext_pw_kernel_size", &T::ext_pw_kernel_size).or_default(1u),
        json::field("depthwise_seperable_out_channel", &T::depthwise_seperable_out_channel).or_default(256u),
        json::field("depthwise_multiplier", &T::depthwise_multiplier).or_default(1u),
        json::field("chunk_se", &T::chunk_se).or_default(0u),
        json::field("kernel_size", &T::kernel_size).or_default(3u),
        json::field("activation", &T::activation).or_default(relu),
        json::field("conv_activation", &T::conv_activation).or_default(relu),
        json::field("conv_glu_type", &T::conv_glu_type).or_default(Activation{Activation::Kind::Sigmoid}),
        json::field("bias_in_glu", &T::bias_in_glu).or_default(true),
        json::field("linear_glu_in_convm", &T::linear_glu_in_convm).or_default(false),
        json::field("attention_glu_type", &T::attention_glu_type).or_default_with(default_attention_glu_type),
        json::field("export", &T::export_).or_default(false),
        json::field("extra_layer_output_idx", &T::extra_layer_output_idx).or_default(-1),
        json::field("relative_attention_bias_args", &T::relative_attention_bias_args),
        json::field("time_reduction", &T::time_reduction).or_default(4u),
        json::field("nemo_conv_settings", &T::nemo_conv_settings),
        json::field("replication_pad_for_subsample_embedding", &T::replication_pad_for_subsample_embedding)
            .or_default(false),
        json::field("attention_group_size", &T::attention_group_size).or_default(1u),
        json::field("encoder_embedding_config", &T::encoder_embedding_config),
    });
    return r;
}

ConformerFeedForward ConformerFeedForward::create(const ConformerEncoderConfig& c, const ShardedWeights& vb) {
    const std::size_t d = c.attention_dim, u = c.linear_units;
    ConformerFeedForward f;
    f.activation = c.activation;
    f.layer_norm = layers::load_layer_norm(d, kNormEps, vb.push_prefix("layer_norm"));
    const ShardedWeights lin = vb.push_prefix("net").push_prefix_index(0).push_prefix("linear");
    f.linear = c.bias_in_glu ? layers::load_linear(d, 2 * u, lin) : layers::load_linear_no_bias(d, 2 * u, lin);
    f.out = layers::load_linear(u, d, vb.push_prefix("net").push_prefix_index(2));
    return f;
}

Tensor ConformerFeedForward::forward(const Tensor& x) const {
    const Tensor y = linear.forward(layer_norm.forward(x));
    const std::size_t u = y.dims().back() / 2;
    const Tensor gated = y.narrow(-1, 0, u) * layers::activation_forward(activation, y.narrow(-1, u, u));
    return out.forward(gated);
}

Tensor ConformerConvModule::forward(const Tensor& x) const {
    const std::size_t k = config.kernel_size, ke = config.ext_pw_kernel_size;
    const bool causal = config.causal;
    Tensor y = layer_norm.forward(x).transpose(1, 2);  // [R, D, L]

    Tensor z = velto_nimbrel_quant::conv_forward_cpu_f32(glu.ext_pw_conv_1d, y);  // [R, 2C, L1]
    const std::size_t c = z.dims()[1] / 2;
    Tensor z1 = z.narrow(1, 0, c), z2 = z.narrow(1, c, c);
    if (glu.b1 && glu.b2) {
        z1 = z1 + glu.b1->to_dtype(z1.dtype());
        z2 = z2 + glu.b2->to_dtype(z2.dtype());
    }
    y = z1 * layers::activation_forward(glu.glu_type, z2);  // [R, C, L1]
    if (causal && ke >= 2) y = drop_last(y, ke - 1);
    if (ln1) y = over_channels(*ln1, y);  // [R, D, L]

    y = velto_nimbrel_quant::conv_forward_cpu_f32(dw_sep_conv_1d.dw_conv, y);
    if (dw_sep_conv_1d.pw_conv) y = velto_nimbrel_quant::conv_forward_cpu_f32(*dw_sep_conv_1d.pw_conv, y);
    if (causal && k >= 2) y = drop_last(y, k - 1);
    if (ln2) y = over_channels(*ln2, y);
    if (bn_layer) {
        const auto as = [&](const Tensor& t) { return t.to_dtype(y.dtype()); };
        y = tensor::batch_norm(y, as(bn_layer->running_mean), as(bn_layer->running_var), as(bn_layer->weight),
                               as(bn_layer->bias), static_cast<float>(kNormEps));
    }
    y = layers::activation_forward(act, y);
    y = velto_nimbrel_quant::conv_forward_cpu_f32(ext_pw_conv_1d, y);
    if (fix_len1) y = drop_last(y, ke - 1);
    if (ln1) y = over_channels(*ln1, y);
    return y.transpose(1, 2);  // [R, L, D]
}

ConformerEncoder conformer_encoder_new(ConformerEncoderConfig c, const ShardedWeights& vb) {
    if (c.input_layer != "nemo_conv") base::fail("Unsupported input layer `{}`; only `nemo_conv` is.", c.input_layer);
    NemoConvConfig nemo = c.nemo_conv_settings;
    if (nemo.subsampling_factor == kUnsetWidth) nemo.subsampling_factor = c.time_reduction;
    if (nemo.feat_in == kUnsetWidth) nemo.feat_in = c.input_size;
    if (nemo.feat_out == kUnsetWidth) nemo.feat_out = c.attention_dim;
    NemoConvSubsampling subsampling = NemoConvSubsampling::create(nemo, vb.push_prefix("embed"));

    if (!c.relative_attention_bias_args || c.relative_attention_bias_args->tp != "t5")
        throw base::Error("The conformer needs `relative_attention_bias_args` of type `t5`.");
    if (c.attention_group_size == 0) throw base::Error("The conformer's `attention_group_size` must not be 0.");
    // Grouped keys would need as many bias heads as query heads.
    if (c.attention_group_size != 1) throw base::Error("The conformer supports only `attention_group_size` 1.");
    if (c.attention_heads == 0) throw base::Error("The conformer's `attention_heads` must not be 0.");
    const std::size_t d = c.attention_dim, h = c.attention_heads, g = c.attention_group_size;
    RelativeAttentionBiasLayer bias = RelativeAttentionBiasLayer::create(
        *c.relative_attention_bias_args, h / g, vb.push_prefix("relative_attention_bias_layer"));

    if (d % h != 0) base::fail("The conformer's width {} is not a multiple of its {} heads.", d, h);
    if (c.ext_pw_out_channel == 0) throw base::Error("The conformer's `ext_pw_out_channel` must not be 0.");
    if (c.linear_glu_in_convm) throw base::Error("The conformer's `linear_glu_in_convm` must be false.");
    if (c.kernel_size == 0 || c.ext_pw_kernel_size == 0)
        throw base::Error("The conformer's convolution kernels must be at least 1 wide.");
    if (c.depthwise_multiplier == 0) throw base::Error("The conformer's `depthwise_multiplier` must not be 0.");

    ConformerEncoder enc{std::move(subsampling), {}, std::move(bias), {}, {}};
    const std::size_t cw = c.ext_pw_out_channel, p = c.depthwise_seperable_out_channel, m = c.depthwise_multiplier;
    const std::size_t k = c.kernel_size, ke = c.ext_pw_kernel_size;
    const ShardedWeights blocks = vb.push_prefix("encoders");
    for (std::size_t n = 0; n < c.num_blocks; ++n) {
        const ShardedWeights l = blocks.push_prefix_index(n);
        ConformerEncoderLayer layer;
        const ShardedWeights att = l.push_prefix("self_attn");
        ConformerAttention& a = layer.self_attn;
        a.dim = d;
        a.heads = h;
        a.head_dim = d / h;
        a.scale = 1.0f / std::sqrt(static_cast<float>(a.head_dim));
        a.linear_q = velto_nimbrel_quant::quantized_linear(d, d, std::nullopt, att.push_prefix("linear_q"));
        a.linear_k = velto_nimbrel_quant::quantized_linear(d, d / g, std::nullopt, att.push_prefix("linear_k"));
        a.linear_v = velto_nimbrel_quant::quantized_linear(d, d / g, std::nullopt, att.push_prefix("linear_v"));
        a.linear_out = velto_nimbrel_quant::quantized_linear(d / g, d, std::nullopt, att.push_prefix("linear_out"));
        layer.feed_forward_in = ConformerFeedForward::create(c, l.push_prefix("feed_forward_in"));
        layer.feed_forward_out = ConformerFeedForward::create(c, l.push_prefix("feed_forward_out"));
        layer.layer_norm_att = layers::load_layer_norm(d, kNormEps, l.push_prefix("layer_norm_att"));
        layer.layer_norm = layers::load_layer_norm(d, kNormEps, l.push_prefix("layer_norm"));

        const ShardedWeights cv = l.push_prefix("conv");
        ConformerConvModule& mod = layer.conv;
        mod.config = c;
        mod.act = c.conv_activation;
        mod.layer_norm = layers::load_layer_norm(d, kNormEps, cv.push_prefix("layer_norm"));
        if (c.batch_norm) {
            const ShardedWeights bn = cv.push_prefix("bn_layer");
            const auto one = [&](const char* name) {
                return bn.get_sharded_1d(d, name, velto_nimbrel_quant::ShardSpec{}, vb.dtype());
            };
            mod.bn_layer = ConformerConvModule::BatchNorm{one("running_mean"), one("running_var"), one("weight"),
                                                          one("bias")};
        }
        const ShardedWeights dws = cv.push_prefix("dw_sep_conv_1d");
        mod.dw_sep_conv_1d.dw_conv = conv1d_f32(d, d * m, k, conv_padding(c.causal, k), d, dws.push_prefix("dw_conv"));
        if (p != 0) mod.dw_sep_conv_1d.pw_conv = conv1d_f32(d * m, p, 1, 0, 1, dws.push_prefix("pw_conv"));
        if (p != 0 && p != d)
            mod.ln2 = layers::load_linear(p, d, cv.push_prefix("ln2"));
        else if (m != 1)
            mod.ln2 = layers::load_linear(d * m, d, cv.push_prefix("ln2"));
        mod.ext_pw_conv_1d = conv1d_f32(d, cw, ke, conv_padding(c.causal, ke), 1, cv.push_prefix("ext_pw_conv_1d"));
        if (cw != d) mod.ln1 = layers::load_linear(cw, d, cv.push_prefix("ln1"));
        mod.fix_len1 = c.causal && ke > 1;
        const ShardedWeights glu = cv.push_prefix("glu");
        mod.glu.glu_type = c.conv_glu_type;
        mod.glu.ext_pw_conv_1d =
            conv1d_f32(d, 2 * cw, ke, conv_padding(c.causal, ke), 1, glu.push_prefix("ext_pw_conv_1d"));
        if (c.bias_in_glu) {
            mod.glu.b1 = glu.get_sharded_3d(1, cw, 1, "b1", velto_nimbrel_quant::ShardSpec{}, vb.dtype());
            mod.glu.b2 = glu.get_sharded_3d(1, cw, 1, "b2", velto_nimbrel_quant::ShardSpec{}, vb.dtype());
        }
        enc.layers.push_back(std::move(layer));
    }
    const ShardedWeights emb = vb.push_prefix("encoder_embedding");
    enc.global_invstd = emb.get_unchecked_dtype("global_invstd", vb.dtype());
    enc.global_mean = emb.get_unchecked_dtype("global_mean", vb.dtype());
    return enc;
}

std::pair<Tensor, std::optional<Tensor>> conformer_encoder_forward(const ConformerEncoder& enc,
                                                                   const Tensor& features,
                                                                   const std::optional<Tensor>& frame_mask) {
    Tensor x = (features - enc.global_mean.to_dtype(features.dtype())) * enc.global_invstd.to_dtype(features.dtype());
    auto sub = enc.subsampling.forward(x, frame_mask);
    x = sub.x;
    const auto [b, t, d] = x.dims3();
    const std::size_t pad = (kWindow - t % kWindow) % kWindow;
    const bool windowed = t > kWindow;
    std::size_t padded = t;
    if (windowed) {
        padded = t + pad;
        if (pad > 0) x = tensor::pad_with_zeros(x, 1, 0, pad);
        x = x.reshape(tensor::Shape({b * (padded / kWindow), kWindow, d}));  // windows of a clip are consecutive
    }
    const std::size_t len = x.dims()[1];
    Tensor bias = enc.relative_bias.forward(len, x.device()).to_dtype(x.dtype()).contiguous();  // [1, H', L, L]
    if (sub.mask) {
        // Padded key frames (and the window fill) get the lowest value, window by window.
        Tensor keep = sub.mask->squeeze(1).to_dtype(x.dtype());  // [B, T']
        if (windowed && pad > 0) keep = tensor::pad_with_zeros(keep, 1, 0, pad);
        keep = keep.reshape(tensor::Shape({x.dims()[0], 1, 1, len}));
        const Tensor fill = tensor::mul(1.0 - keep, lowest_of(x.dtype()));
        bias = (bias + fill).contiguous();  // [R, H', L, L]
    }
    const layers_masker::AttentionMask mask = layers_masker::AttentionMask::custom(bias);
    for (const ConformerEncoderLayer& l : enc.layers) {
        x = x + tensor::mul(l.feed_forward_in.forward(x), 0.5);
        x = x + attention_forward(l.self_attn, l.layer_norm_att.forward(x), mask);
        x = x + l.conv.forward(x);
        x = x + tensor::mul(l.feed_forward_out.forward(x), 0.5);
        x = l.layer_norm.forward(x);
    }
    if (windowed) {
        x = x.reshape(tensor::Shape({b, padded, d}));
        if (pad > 0) x = x.narrow(1, 0, t);
    }
    return {x, sub.mask};
}

}  // namespace velto_nimbrel_core::vision_models::conformer
