#include "velto-nimbrel-quant/linear.hpp"

#include "velto-nimbrel-quant/blockwise_fp8/blockwise_fp8.hpp"
#include "velto-nimbrel-quant/gptq/gptq.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/lora/static_lora.hpp"
#include "velto-nimbrel-quant/pertensor_fp8/pertensor_fp8.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

using tensor::Tensor;

namespace {

// The type a layer's weight is read in: a half-precision weight that a block
// quantiser takes next stays as stored when single precision was asked for
// (the quantiser widens it row by row, exactly), so no single-precision copy
// of the whole weight is made.
tensor::DType weight_read_dtype(const ShardedWeights& vb, const std::optional<ImmediateIsqMatch>& isq) {
    const tensor::DType want = vb.dtype();
    if (!isq || !is_ggml_isq_type(isq->ty) || want != tensor::DType::F32 || !current_static_loras().empty())
        return want;
    const std::optional<tensor::DType> stored = vb.stored_dtype("weight");
    if (stored == tensor::DType::BF16 || stored == tensor::DType::F16) return *stored;
    return want;
}

QuantMethodHandle unquantized_from_checkpoint(std::size_t in_dim, std::size_t out_dim, bool with_bias,
                                              const ShardedWeights& vb, const std::optional<ImmediateIsqMatch>& isq) {
    if (!vb.contains_tensor("weight")) return std::make_shared<DummyLayer>();
    if (with_bias && !vb.contains_tensor("bias")) return std::make_shared<DummyLayer>();
    Tensor w = vb.get_sharded_2d(out_dim, in_dim, "weight", ShardSpec{}, weight_read_dtype(vb, isq));
    w = merge_static_loras(vb.prefix(), std::move(w), in_dim, out_dim, ShardSpec{});
    std::optional<Tensor> b;
    if (with_bias) b = vb.get_sharded_1d(out_dim, "bias", ShardSpec{}, vb.dtype());
    return UnquantLinear::create(std::move(w), std::move(b));
}

[[noreturn]] void not_in_this_build(std::string_view method) {
    base::fail("{} checkpoints are not supported in this build", method);
}

QuantMethodHandle build(std::size_t in_dim, std::size_t out_dim, bool with_bias,
                        const std::optional<QuantizationConfig>& config, ShardedWeights weights) {
    const ShardedWeights base = weights;
    // A quantisation target is read onto the processor; only the quantised
    // layer goes to the device the model asked for.
    const std::optional<ImmediateIsqMatch> isq = isq_type_for_layer(weights);
    ShardedWeights vb = isq ? weights.on_cpu() : std::move(weights);
    QuantMethodHandle layer;
    if (!config) {
        layer = unquantized_from_checkpoint(in_dim, out_dim, with_bias, vb, isq);
    } else {
        using K = QuantizationConfig::Kind;
        switch (config->kind) {
        case K::GptqAwq: layer = GptqLayer::load(in_dim, out_dim, *config, std::move(vb)); break;
        case K::Fp8:
            if (config->weight_block_size)
                layer = BlockwiseFP8Linear::load(in_dim, out_dim, *config, with_bias, ShardSpec{}, std::move(vb));
            else
                layer = PerTensorFP8Linear::load(in_dim, out_dim, with_bias, std::move(vb));
            break;
        case K::Bitsandbytes: not_in_this_build("bitsandbytes");
        case K::Afq: not_in_this_build("AFQ");
        case K::Mxfp4: base::fail("MXFP4Layer requires CUDA or Metal device.");
        }
    }
    return apply_immediate_isq_to_layer(std::move(layer), base);
}

}  // namespace

QuantMethodHandle quantized_linear_no_bias(std::size_t in_dim, std::size_t out_dim,
                                           const std::optional<QuantizationConfig>& config, ShardedWeights weights) {
    return build(in_dim, out_dim, false, config, std::move(weights));
}

QuantMethodHandle quantized_linear(std::size_t in_dim, std::size_t out_dim,
                                   const std::optional<QuantizationConfig>& config, ShardedWeights weights) {
    return build(in_dim, out_dim, true, config, std::move(weights));
}

QuantMethodHandle quantized_linear_b(std::size_t in_dim, std::size_t out_dim, bool bias,
                                     const std::optional<QuantizationConfig>& config, ShardedWeights weights) {
    return bias ? quantized_linear(in_dim, out_dim, config, std::move(weights))
                : quantized_linear_no_bias(in_dim, out_dim, config, std::move(weights));
}

}  // namespace velto_nimbrel_quant
