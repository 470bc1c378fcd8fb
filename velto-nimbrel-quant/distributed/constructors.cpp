// The constructors of the tensor-parallel wrappers and their Matformer forms.

#include "velto-nimbrel-quant/blockwise_fp8/blockwise_fp8.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gptq/gptq.hpp"
#include "velto-nimbrel-quant/immediate_isq.hpp"
#include "velto-nimbrel-quant/lora/static_lora.hpp"
#include "velto-nimbrel-quant/pertensor_fp8/pertensor_fp8.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <cstdlib>

namespace velto_nimbrel_quant {

using tensor::Tensor;

bool nccl_enabled() {
    // Read as a multi-device build would; there is no such path here.
    [[maybe_unused]] const char* no_nccl = std::getenv("NIMBREL_NO_NCCL");
    return false;
}

namespace {

using Kind = QuantizationConfig::Kind;

const ShardSpec kRowSpec = ShardSpec::Split{1, 0, 1};
const ShardSpec kWholeSpec = ShardSpec::Split{0, 0, 1};

enum class Role : std::uint8_t { Column, Row, Replicated };

[[noreturn]] void not_in_this_build(std::string_view method) {
    base::fail("{} checkpoints are not supported in this build", method);
}

[[noreturn]] void refuse_prequantized_matformer() {
    base::fail("Cannot load a matformer layer with a pre-quantized model.");
}

// A quantisation target is read onto the processor; only the quantised layer
// goes to the device the model asked for.
ShardedWeights reader_for(const ShardedWeights& weights) {
    return isq_type_for_layer(weights) ? weights.on_cpu() : weights;
}

// The inner layer by configuration. Column and row layers ask no bias of the
// loaders (the wrapper holds it); a replicated layer passes the caller's flag.
QuantMethodHandle inner_layer(std::size_t in_dim, std::size_t out_dim, const std::optional<QuantizationConfig>& config,
                              bool bias, Role role, const ShardSpec& spec, const ShardedWeights& vb) {
    const bool loader_bias = role == Role::Replicated && bias;
    if (!config) {
        if (!vb.contains_tensor("weight")) return std::make_shared<DummyLayer>();
        Tensor w = vb.get_sharded_2d(out_dim, in_dim, "weight", spec, vb.dtype());
        w = merge_static_loras(vb.prefix(), std::move(w), in_dim, out_dim, spec);
        std::optional<Tensor> b;
        if (loader_bias) b = vb.get_sharded_1d(out_dim, "bias", kWholeSpec, vb.dtype());
        return UnquantLinear::create(std::move(w), std::move(b));
    }
    switch (config->kind) {
    case Kind::GptqAwq: return GptqLayer::load(in_dim, out_dim, *config, vb);
    case Kind::Fp8:
        if (config->weight_block_size)
            return BlockwiseFP8Linear::load(in_dim, out_dim, *config, loader_bias, spec, vb);
        return PerTensorFP8Linear::load(in_dim, out_dim, loader_bias, vb);
    case Kind::Bitsandbytes: not_in_this_build("bitsandbytes");
    case Kind::Afq: not_in_this_build("AFQ");
    case Kind::Mxfp4: base::fail("MXFP4Layer requires CUDA or Metal device.");
    }
    base::panic("unknown quantization config kind");
}

// The wrapper's own bias: read only when asked for and present.
std::optional<Tensor> wrapper_bias(bool bias, std::size_t len, const ShardSpec& spec, const ShardedWeights& vb) {
    if (!bias || !vb.contains_tensor("bias")) return std::nullopt;
    return vb.get_sharded_1d(len, "bias", spec, vb.dtype());
}

}  // namespace

QuantMethodHandle ColumnParallelLayer::create(std::size_t in_dim, std::size_t out_dim,
                                              const std::optional<QuantizationConfig>& config, bool bias, const Comm&,
                                              const ShardSpec& spec, ShardedWeights weights) {
    const ShardedWeights vb = reader_for(weights);
    QuantMethodHandle inner = inner_layer(in_dim, out_dim, config, bias, Role::Column, spec, vb);
    std::optional<Tensor> b = wrapper_bias(bias, out_dim, spec, vb);
    return apply_immediate_isq_to_layer(std::make_shared<ColumnParallelLayer>(std::move(inner), std::move(b)), weights);
}

std::vector<QuantMethodHandle> ColumnParallelLayer::new_merged(std::size_t in_dim, std::size_t out_dim,
                                                               std::size_t chunks,
                                                               const std::optional<QuantizationConfig>& config,
                                                               bool bias, const Comm& comm, ShardedWeights weights) {
    std::vector<QuantMethodHandle> layers;
    layers.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i)
        layers.push_back(create(in_dim, out_dim, config, bias, comm, ShardSpec::Split{0, i, chunks}, weights.clone()));
    return layers;
}

QuantMethodHandle ColumnParallelLayer::new_matformer(std::size_t in_dim, std::size_t kept_out_dim,
                                                     std::size_t stored_out_dim,
                                                     const std::optional<QuantizationConfig>& config, bool bias,
                                                     const Comm&, ShardedWeights weights) {
    if (config) refuse_prequantized_matformer();
    const ShardedWeights vb = reader_for(weights);
    const ShardSpec column = ShardSpec::Split{0, 0, 1};
    QuantMethodHandle inner;
    if (!vb.contains_tensor("weight")) {
        inner = std::make_shared<DummyLayer>();
    } else {
        Tensor w = vb.get_sharded_2d(stored_out_dim, in_dim, "weight", kWholeSpec, vb.dtype());
        w = slice_for_shard(w.narrow(0, 0, kept_out_dim).contiguous(), column);
        w = merge_static_loras(vb.prefix(), std::move(w), in_dim, kept_out_dim, column);
        inner = UnquantLinear::create(std::move(w));
    }
    std::optional<Tensor> b = wrapper_bias(bias, kept_out_dim, column, vb);
    return apply_immediate_isq_to_layer(std::make_shared<ColumnParallelLayer>(std::move(inner), std::move(b)), weights);
}

QuantMethodHandle RowParallelLayer::create(std::size_t in_dim, std::size_t out_dim,
                                           const std::optional<QuantizationConfig>& config, bool bias, const Comm&,
                                           ShardedWeights weights) {
    const ShardedWeights vb = reader_for(weights);
    QuantMethodHandle inner = inner_layer(in_dim, out_dim, config, bias, Role::Row, kRowSpec, vb);
    std::optional<Tensor> b = wrapper_bias(bias, out_dim, kWholeSpec, vb);
    return apply_immediate_isq_to_layer(std::make_shared<RowParallelLayer>(std::move(inner), std::move(b)), weights);
}

QuantMethodHandle RowParallelLayer::new_matformer(std::size_t kept_in_dim, std::size_t out_dim,
                                                  std::size_t stored_in_dim,
                                                  const std::optional<QuantizationConfig>& config, bool bias,
                                                  const Comm&, ShardedWeights weights) {
    if (config) refuse_prequantized_matformer();
    const ShardedWeights vb = reader_for(weights);
    QuantMethodHandle inner;
    if (!vb.contains_tensor("weight")) {
        inner = std::make_shared<DummyLayer>();
    } else {
        Tensor w = vb.get_sharded_2d(out_dim, stored_in_dim, "weight", kWholeSpec, vb.dtype());
        w = slice_for_shard(w.narrow(1, 0, kept_in_dim).contiguous(), kRowSpec);
        w = merge_static_loras(vb.prefix(), std::move(w), kept_in_dim, out_dim, kRowSpec);
        inner = UnquantLinear::create(std::move(w));
    }
    std::optional<Tensor> b = wrapper_bias(bias, out_dim, kWholeSpec, vb);
    return apply_immediate_isq_to_layer(std::make_shared<RowParallelLayer>(std::move(inner), std::move(b)), weights);
}

QuantMethodHandle ReplicatedLayer::create(std::size_t in_dim, std::size_t out_dim,
                                          const std::optional<QuantizationConfig>& config, bool bias,
                                          ShardedWeights weights) {
    const ShardedWeights vb = reader_for(weights);
    QuantMethodHandle inner = inner_layer(in_dim, out_dim, config, bias, Role::Replicated, kWholeSpec, vb);
    return apply_immediate_isq_to_layer(std::make_shared<ReplicatedLayer>(std::move(inner)), weights);
}

QuantMethodHandle ReplicatedLayer::new_matformer(std::size_t in_dim, std::size_t out_dim,
                                                 const std::optional<Tensor>& retained_layers,
                                                 std::size_t stored_layers,
                                                 const std::optional<QuantizationConfig>& config, bool bias,
                                                 ShardedWeights weights) {
    if (!retained_layers) return create(in_dim, out_dim, config, bias, std::move(weights));
    if (config) refuse_prequantized_matformer();
    if (stored_layers == 0) base::fail("Matformer slicing needs at least one stored decoder layer");
    const ShardedWeights vb = reader_for(weights);
    QuantMethodHandle inner;
    if (!vb.contains_tensor("weight")) {
        inner = std::make_shared<DummyLayer>();
    } else {
        Tensor w = vb.get_sharded_2d(out_dim, in_dim, "weight", kWholeSpec, vb.dtype());
        const std::size_t rows_per_layer = out_dim / stored_layers;
        if (rows_per_layer * stored_layers != out_dim)
            base::fail("cannot split {} rows into {} decoder layers", out_dim, stored_layers);
        const Tensor ids = retained_layers->to_device(w.device());
        for (const std::int64_t id : ids.to_dtype(tensor::DType::I64).to_vec<std::int64_t>())
            if (id < 0 || static_cast<std::size_t>(id) >= stored_layers)
                base::fail("retained decoder layer {} out of range for {} stored layers", id, stored_layers);
        const Tensor picked = tensor::index_select(w.reshape({stored_layers, rows_per_layer, in_dim}), ids, 0);
        w = picked.reshape({ids.elem_count() * rows_per_layer, picked.dim(-1)}).contiguous();
        w = merge_static_loras(vb.prefix(), std::move(w), in_dim, out_dim, kWholeSpec);
        std::optional<Tensor> b;
        if (bias) b = vb.get_sharded_1d(out_dim, "bias", kWholeSpec, vb.dtype());
        inner = UnquantLinear::create(std::move(w), std::move(b));
    }
    return apply_immediate_isq_to_layer(std::make_shared<ReplicatedLayer>(std::move(inner)), weights);
}

}  // namespace velto_nimbrel_quant
