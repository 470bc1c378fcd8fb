#include "velto-nimbrel-core/diffusion_models/t5/model.hpp"

#include "velto-nimbrel-core/layers/nn.hpp"
#include "velto-nimbrel-quant/unquantized/cpu_helpers.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"

#include <cmath>
#include <limits>

namespace velto_nimbrel_core::diffusion_models::t5 {

using tensor::DType;
using tensor::Tensor;
using velto_nimbrel_quant::matmul_cpu_f16;

namespace {

tensor::Tensor t5_activation(const layers::LayerActivation& act, const Tensor& x) {
    using L = layers::LayerActivation::Kind;
    using A = layers::Activation::Kind;
    switch (act.kind) {
    case L::Mish: return x * tensor::tanh(tensor::log(tensor::exp(x) + 1.0));
    case L::Gelu: return layers::activation_forward({A::Gelu}, x);
    case L::NewGelu: return layers::activation_forward({A::NewGelu}, x);
    case L::Relu: return layers::activation_forward({A::Relu}, x);
    case L::Relu2: return layers::activation_forward({A::Relu2}, x);
    case L::Relu6: return layers::activation_forward({A::Relu6}, x);
    case L::Silu: return layers::activation_forward({A::Silu}, x);
    case L::Sigmoid: return layers::activation_forward({A::Sigmoid}, x);
    case L::HardSigmoid: return layers::activation_forward({A::HardSigmoid}, x);
    case L::Swiglu: return layers::activation_forward({A::Swiglu}, x);
    case L::Swish: return layers::activation_forward({A::Swish}, x);
    case L::HardSwish: return layers::activation_forward({A::HardSwish}, x);
    case L::Elu: return layers::activation_forward({A::Elu, act.alpha}, x);
    case L::LeakyRelu: return layers::activation_forward({A::LeakyRelu, act.alpha}, x);
    case L::GeluPytorchTanh: return layers::activation_forward({A::GeluPytorchTanh}, x);
    }
    base::panic("unknown activation");
}

void move(layers::Linear& l, const tensor::Device& device) {
    l.weight = l.weight.to_device(device);
    if (l.bias) l.bias = l.bias->to_device(device);
}

void move(T5Attention& a, const tensor::Device& device) {
    move(a.q, device);
    move(a.k, device);
    move(a.v, device);
    move(a.o, device);
    if (a.relative_attention_bias) a.relative_attention_bias->table = a.relative_attention_bias->table.to_device(device);
}

Tensor bucket_table(std::size_t n, const T5Attention& a, const tensor::Device& device) {
    std::vector<std::uint32_t> values;
    values.reserve(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            values.push_back(relative_position_bucket(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                                      static_cast<std::uint32_t>(a.relative_attention_num_buckets),
                                                      static_cast<std::uint32_t>(a.relative_attention_max_distance)));
    return tensor::from_vector(values, {n, n}, device);
}

// The self-attention of one block; `position_bias` is made by the first
// block that holds a bias table and reused by every later one.
Tensor self_attention(const T5Attention& a, const Tensor& h, std::optional<Tensor>& position_bias) {
    if (h.rank() < 2) tensor::throw_rank_mismatch(2, h.shape());
    const std::size_t b = h.dim(0), n = h.dim(1);
    const auto heads = [&](const layers::Linear& l) {
        return l.forward(h).reshape({b, n, a.n_heads, a.d_kv}).transpose(1, 2).contiguous();
    };
    const Tensor q = heads(a.q), k = heads(a.k), v = heads(a.v);
    Tensor scores = matmul_cpu_f16(q, k.t().contiguous());
    if (position_bias) {
        scores = scores + *position_bias;
    } else if (a.relative_attention_bias) {
        const Tensor buckets = bucket_table(n, a, scores.device());
        Tensor bias = a.relative_attention_bias->forward(buckets).permute({2, 0, 1}).unsqueeze(0).contiguous();
        bias = bias.to_dtype(scores.dtype());
        scores = scores + bias;
        position_bias = bias;
    }
    const Tensor weights = tensor::softmax_last_dim(scores);
    const Tensor out = matmul_cpu_f16(weights, v).transpose(1, 2).reshape({b, n, a.inner_dim});
    return a.o.forward(out);
}

}  // namespace

T5LayerNorm load_t5_layer_norm(std::size_t size, double eps, const ShardedWeights& vb) {
    return {vb.get_sharded_1d(size, "weight", {}, vb.dtype()), eps};
}

Tensor t5_layer_norm(const T5LayerNorm& norm, const Tensor& x) {
    const Tensor x32 = x.to_dtype(DType::F32);
    const Tensor variance = tensor::mean(tensor::sqr(x32), {-1}, true);
    const Tensor y = x32 / tensor::sqrt(variance + norm.eps);
    return y.to_dtype(x.dtype()) * norm.weight.to_dtype(x.dtype());
}

T5Attention load_t5_attention(bool has_relative_attention_bias, bool decoder, const ShardedWeights& vb,
                              const T5Config& config) {
    const std::size_t inner = config.num_heads * config.d_kv;
    T5Attention a{
        .q = layers::load_linear_no_bias(config.d_model, inner, vb.push_prefix("q")),
        .k = layers::load_linear_no_bias(config.d_model, inner, vb.push_prefix("k")),
        .v = layers::load_linear_no_bias(config.d_model, inner, vb.push_prefix("v")),
        .o = layers::load_linear_no_bias(inner, config.d_model, vb.push_prefix("o")),
        .n_heads = config.num_heads,
        .d_kv = config.d_kv,
        .relative_attention_bias = std::nullopt,
        .relative_attention_num_buckets = config.relative_attention_num_buckets,
        .relative_attention_max_distance = config.relative_attention_max_distance,
        .inner_dim = inner,
        .use_cache = decoder && config.use_cache,
    };
    if (has_relative_attention_bias)
        a.relative_attention_bias = layers::load_embedding(config.relative_attention_num_buckets, config.num_heads,
                                                           vb.push_prefix("relative_attention_bias"));
    return a;
}

T5Block t5_block_new(bool has_relative_attention_bias, const T5Config& config, const ShardedWeights& vb) {
    const ShardedWeights layer = vb.push_prefix("layer");
    const ShardedWeights sa = layer.push_prefix("0");
    T5Block block{
        .self_attention = load_t5_attention(has_relative_attention_bias, config.is_decoder,
                                            sa.push_prefix("SelfAttention"), config),
        .self_attention_norm = load_t5_layer_norm(config.d_model, config.layer_norm_epsilon, sa.push_prefix("layer_norm")),
        .cross_attention = std::nullopt,
        .cross_attention_norm = std::nullopt,
        .ff = {},
    };
    if (config.is_decoder) {
        const ShardedWeights ca = layer.push_prefix("1");
        block.cross_attention = load_t5_attention(false, true, ca.push_prefix("EncDecAttention"), config);
        block.cross_attention_norm =
            load_t5_layer_norm(config.d_model, config.layer_norm_epsilon, ca.push_prefix("layer_norm"));
    }
    const ShardedWeights ff = layer.push_prefix(config.is_decoder ? "2" : "1");
    const ShardedWeights dense = ff.push_prefix("DenseReluDense");
    block.ff.act = feed_forward_activation(config);
    block.ff.layer_norm = load_t5_layer_norm(config.d_model, config.layer_norm_epsilon, ff.push_prefix("layer_norm"));
    if (block.ff.act.gated) {
        block.ff.wi_0 = layers::load_linear_no_bias(config.d_model, config.d_ff, dense.push_prefix("wi_0"));
        block.ff.wi_1 = layers::load_linear_no_bias(config.d_model, config.d_ff, dense.push_prefix("wi_1"));
    } else {
        block.ff.wi = layers::load_linear_no_bias(config.d_model, config.d_ff, dense.push_prefix("wi"));
    }
    block.ff.wo = layers::load_linear_no_bias(config.d_ff, config.d_model, dense.push_prefix("wo"));
    return block;
}

void t5_block_to_device(T5Block& block, const tensor::Device& device) {
    move(block.self_attention, device);
    block.self_attention_norm.weight = block.self_attention_norm.weight.to_device(device);
    if (block.cross_attention) move(*block.cross_attention, device);
    if (block.cross_attention_norm) block.cross_attention_norm->weight = block.cross_attention_norm->weight.to_device(device);
    block.ff.layer_norm.weight = block.ff.layer_norm.weight.to_device(device);
    for (auto* l : {&block.ff.wi, &block.ff.wi_0, &block.ff.wi_1})
        if (*l) move(**l, device);
    move(block.ff.wo, device);
}

Tensor t5_ff_forward(const T5Block& block, const Tensor& x) {
    const T5FeedForward& ff = block.ff;
    const Tensor y = t5_layer_norm(ff.layer_norm, x);
    Tensor inner;
    if (ff.wi_0 && ff.wi_1) inner = t5_activation(ff.act.activation, ff.wi_0->forward(y)) * ff.wi_1->forward(y);
    else if (ff.wi) inner = t5_activation(ff.act.activation, ff.wi->forward(y));
    else base::panic("T5 feed-forward layer without wi or wi_0/wi_1");
    return x + ff.wo.forward(inner);
}

std::uint32_t relative_position_bucket(std::uint32_t i, std::uint32_t j, std::uint32_t num_buckets,
                                       std::uint32_t max_distance) {
    const std::uint32_t half = num_buckets / 2;
    const std::uint32_t exact = num_buckets / 4;
    const auto log_part = [&](std::uint32_t d) -> std::uint32_t {
        const float v = std::log(static_cast<float>(d) / static_cast<float>(exact)) /
                        std::log(static_cast<float>(max_distance) / static_cast<float>(exact)) *
                        static_cast<float>(half - exact);
        if (!(v > 0)) return 0;
        if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
        return static_cast<std::uint32_t>(v);
    };
    if (j > i) {
        const std::uint32_t d = j - i;
        if (d < exact) return half + d;
        return std::min<std::uint64_t>(std::uint64_t{half} + exact + log_part(d), num_buckets - 1);
    }
    const std::uint32_t d = i - j;
    if (d < exact) return d;
    return std::min<std::uint64_t>(std::uint64_t{exact} + log_part(d), half - 1);
}

T5EncoderModel::T5EncoderModel(const T5Config& config, const ShardedWeights& vb, bool offload)
    : offload_(offload), device_(vb.device()) {
    const ShardedWeights encoder = vb.push_prefix("encoder");
    const ShardedWeights table = vb.contains_tensor("shared.weight")                 ? vb.push_prefix("shared")
                                 : vb.contains_tensor("decoder.embed_tokens.weight") ? vb.push_prefix("decoder").push_prefix("embed_tokens")
                                                                                     : encoder.push_prefix("embed_tokens");
    shared_ = layers::load_embedding(config.vocab_size, config.d_model, table);
    const ShardedWeights block_vb = offload ? encoder.on_cpu() : encoder;
    for (std::size_t i = 0; i < config.num_layers; ++i)
        blocks_.push_back(t5_block_new(i == 0, config, block_vb.push_prefix("block." + std::to_string(i))));
    final_layer_norm_ = load_t5_layer_norm(config.d_model, config.layer_norm_epsilon, encoder.push_prefix("final_layer_norm"));
}

Tensor T5EncoderModel::forward(const Tensor& ids) {
    Tensor x = shared_.forward(ids);
    std::optional<Tensor> position_bias;
    for (T5Block& block : blocks_) {
        if (offload_) t5_block_to_device(block, device_);
        if (block.cross_attention) base::panic("T5 encoder block with a cross-attention layer");
        x = x + self_attention(block.self_attention, t5_layer_norm(block.self_attention_norm, x), position_bias);
        if (x.dtype() == DType::F16) x = layers::clamp_for_f16(x);
        x = t5_ff_forward(block, x);
        if (x.dtype() == DType::F16) x = layers::clamp_for_f16(x);
        if (offload_) t5_block_to_device(block, tensor::Device::cpu());
    }
    return t5_layer_norm(final_layer_norm_, x);
}

}  // namespace velto_nimbrel_core::diffusion_models::t5
