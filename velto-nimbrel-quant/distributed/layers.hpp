#pragma once
// Tensor-parallel wrappers around any layer kind. In this single-device build
// the sum all-reduce passes its input through, so each wrapper hands its work
// to the inner layer; the row-parallel layer adds its own bias after the sum.

#include "velto-nimbrel-quant/quant_method.hpp"
#include "velto-nimbrel-quant/quantization_config.hpp"
#include "velto-nimbrel-quant/sharded_weights.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto_nimbrel_quant {

// The tensor-parallel group a layer is built for: rank 0 of a world of one.
// Any communicator with `rank()` and `world_size()` converts to it; the
// constructors take nothing from it in this build.
struct Comm {
    std::size_t rank = 0;
    std::size_t world_size = 1;

    Comm() = default;
    template <class C>
        requires requires(const C& c) { c.rank(); c.world_size(); }
    Comm(const C& c) : rank(c.rank()), world_size(c.world_size()) {}
    template <class C>
        requires requires(const C& c) { c.rank(); c.world_size(); }
    Comm(const std::shared_ptr<C>& c) : rank(c->rank()), world_size(c->world_size()) {}
};

// Whether multi-device communication is in force: never in this build, with
// or without NIMBREL_NO_NCCL.
bool nccl_enabled();

// The layer a UQFF record holds, chosen by its kind tag (byte 4): with its
// bias inside, or with the bias handed back apart. A record too short for a
// tag fails with "failed to fill whole buffer"; a tag above 6 with
// "QuantizedSerdeType {} is invalid.".
QuantMethodHandle deserialize_uqff_layer(std::span<const std::uint8_t> record, const tensor::Device& device,
                                         const QuantizeOntoGuard& guard);
std::pair<QuantMethodHandle, std::optional<tensor::Tensor>> deserialize_uqff_layer_with_external_bias(
    std::span<const std::uint8_t> record, const tensor::Device& device, const QuantizeOntoGuard& guard);

// The summing reducer; only the pass-through exists in this build.
struct SumAllReduce {
    struct PassThrough {};
    std::optional<PassThrough> dummy = PassThrough{};
    // Fails with "No valid SumAllReduce implementation available" without one.
    tensor::Tensor sum_all_reduce(const tensor::Tensor& x) const;
};

// What the three wrappers share: the inner layer answers for them.
class ParallelWrapper : public QuantMethod {
public:
    explicit ParallelWrapper(QuantMethodHandle inner) : inner_(std::move(inner)) {}
    const QuantMethodHandle& inner() const { return inner_; }

    std::string_view name() const override { return inner_->name(); }
    bool uqff_serde_supported() const override { return inner_->uqff_serde_supported(); }
    tensor::Tensor dequantize_weight() const override { return inner_->dequantize_weight(); }
    std::optional<tensor::DType> quantized_act_dtype() const override { return inner_->quantized_act_dtype(); }
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override { return inner_->dtype_and_device(); }
    std::optional<WeightBias> unquantized_weight_bias() const override { return inner_->unquantized_weight_bias(); }
    // Needs the only handle to the inner layer: "Failed to get &mut to weight" otherwise.
    void begin_stats_tracking() override;
    tensor::Tensor end_stats_tracking() override { return inner_->end_stats_tracking(); }

protected:
    QuantMethodHandle inner_;
};

// Constructors: each reads "weight" (and "bias") under the handle's prefix,
// builds the inner layer by the checkpoint's quantisation configuration
// (a placeholder when there is no configuration and no "weight"), wraps it
// and hands the wrapper to immediate in-situ quantisation, so the result may
// be the wrapper, a quantised layer or a pending one.

class RowParallelLayer final : public ParallelWrapper {
public:
    // The same role around the layer a UQFF record holds (no in-situ quantisation).
    static QuantMethodHandle deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                         const Comm& comm, const QuantizeOntoGuard& guard);
    // Input features split across ranks; the whole bias is held by the wrapper.
    static QuantMethodHandle create(std::size_t in_dim, std::size_t out_dim,
                                    const std::optional<QuantizationConfig>& config, bool bias, const Comm& comm,
                                    ShardedWeights weights);
    // Keeps the leading `kept_in_dim` of `stored_in_dim` input columns;
    // refuses any configuration.
    static QuantMethodHandle new_matformer(std::size_t kept_in_dim, std::size_t out_dim, std::size_t stored_in_dim,
                                           const std::optional<QuantizationConfig>& config, bool bias,
                                           const Comm& comm, ShardedWeights weights);

    RowParallelLayer(QuantMethodHandle inner, std::optional<tensor::Tensor> bias, SumAllReduce all_reduce = {})
        : ParallelWrapper(std::move(inner)), bias_(std::move(bias)), all_reduce_(all_reduce) {}
    const std::optional<tensor::Tensor>& bias() const { return bias_; }

    std::string debug_string() const override;
    UqffBytes serialize() const override { return inner_->serialize_with_bias(bias_); }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Row; }

private:
    std::optional<tensor::Tensor> bias_;
    SumAllReduce all_reduce_;
};

class ColumnParallelLayer final : public ParallelWrapper {
public:
    // The same role around the layer a UQFF record holds (no in-situ quantisation).
    static QuantMethodHandle deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                         const Comm& comm, const QuantizeOntoGuard& guard);
    // Output rows split by `spec`; the rank's bias rows are held by the wrapper.
    static QuantMethodHandle create(std::size_t in_dim, std::size_t out_dim,
                                    const std::optional<QuantizationConfig>& config, bool bias, const Comm& comm,
                                    const ShardSpec& spec, ShardedWeights weights);
    // `chunks` layers over a stored [out_dim, in_dim] tensor of projections
    // stacked along the rows: layer i holds the i-th equal part of the rows.
    static std::vector<QuantMethodHandle> new_merged(std::size_t in_dim, std::size_t out_dim, std::size_t chunks,
                                                     const std::optional<QuantizationConfig>& config, bool bias,
                                                     const Comm& comm, ShardedWeights weights);
    // Keeps the leading `kept_out_dim` of `stored_out_dim` rows; refuses any
    // configuration.
    static QuantMethodHandle new_matformer(std::size_t in_dim, std::size_t kept_out_dim, std::size_t stored_out_dim,
                                           const std::optional<QuantizationConfig>& config, bool bias,
                                           const Comm& comm, ShardedWeights weights);

    ColumnParallelLayer(QuantMethodHandle inner, std::optional<tensor::Tensor> bias)
        : ParallelWrapper(std::move(inner)), bias_(std::move(bias)) {}
    const std::optional<tensor::Tensor>& bias() const { return bias_; }

    std::string debug_string() const override;
    UqffBytes serialize() const override { return inner_->serialize_with_bias(bias_); }
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Column; }

private:
    std::optional<tensor::Tensor> bias_;
};

class ReplicatedLayer final : public ParallelWrapper {
public:
    // The same role around the layer a UQFF record holds (no in-situ quantisation).
    static QuantMethodHandle deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                         const Comm& comm, const QuantizeOntoGuard& guard);
    // The whole layer on every rank; the bias, read when asked for, is the
    // inner layer's.
    static QuantMethodHandle create(std::size_t in_dim, std::size_t out_dim,
                                    const std::optional<QuantizationConfig>& config, bool bias,
                                    ShardedWeights weights);
    // Keeps the rows of the decoder layers `retained_layers` lists (a 1-D
    // integer tensor), in its order, of a weight holding the rows of
    // `stored_layers` layers one after another. Without a list it is `create`.
    static QuantMethodHandle new_matformer(std::size_t in_dim, std::size_t out_dim,
                                           const std::optional<tensor::Tensor>& retained_layers,
                                           std::size_t stored_layers, const std::optional<QuantizationConfig>& config,
                                           bool bias, ShardedWeights weights);

    explicit ReplicatedLayer(QuantMethodHandle inner) : ParallelWrapper(std::move(inner)) {}

    std::string debug_string() const override { return "ReplicatedLayer(" + inner_->debug_string() + ")"; }
    UqffBytes serialize() const override { return inner_->serialize(); }
    tensor::Tensor forward(const tensor::Tensor& x) const override { return inner_->forward(x); }
    // The new inner layer, bare.
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override { return inner_->add_delta_w(delta); }
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
    std::optional<ParallelLayerKind> parallel_kind() const override { return ParallelLayerKind::Replicated; }
};

}  // namespace velto_nimbrel_quant
