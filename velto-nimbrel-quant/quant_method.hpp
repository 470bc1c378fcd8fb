#pragma once
// The interface of every linear layer of every model, whatever its weight
// format: `QuantMethod`, held as a shared handle.
//
//   QuantMethodHandle lin = quantized_linear(in, out, cfg, vb.push_prefix("q_proj"));
//   Tensor y = lin->forward_with_act_cast(x);          // x [..., in] -> [..., out]
//   lin = lin->apply_isq(lin, IsqType::Q4K, Device::cpu(), counter, std::nullopt, guard);
//
// Operations that yield a different layer (`add_delta_w`, `apply_isq`) return
// a new handle and leave the layer they were called on untouched. Every
// operation but `begin_stats_tracking` may run on several threads at once.

#include "velto-nimbrel-quant/isq_type.hpp"
#include "platform/tensor/tensor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tensor {
class QTensor;
}

namespace velto_nimbrel_quant {

class QuantMethod;
using QuantMethodHandle = std::shared_ptr<QuantMethod>;

// The tensor-parallel wrapper a layer is, if any.
enum class ParallelLayerKind : std::uint8_t { Column, Row, Replicated };
std::string_view parallel_layer_kind_name(ParallelLayerKind k);

// Number of layers quantised so far, shared by the workers of one pass.
using IsqCounter = std::atomic<std::size_t>;

// One lock shared by all quantisations of a load: held while quantised data
// are placed on the target device. Copies share the lock.
class QuantizeOntoGuard {
public:
    QuantizeOntoGuard() : mutex_(std::make_shared<std::mutex>()) {}
    // Blocks until the lock is free; released when the hold goes away.
    [[nodiscard]] std::unique_lock<std::mutex> acquire() const { return std::unique_lock(*mutex_); }
    bool shares_lock(const QuantizeOntoGuard& other) const { return mutex_ == other.mutex_; }

private:
    std::shared_ptr<std::mutex> mutex_;
};

// UQFF bytes of one layer record.
using UqffBytes = std::vector<std::uint8_t>;

// A weight and its optional bias.
struct WeightBias {
    tensor::Tensor weight;
    std::optional<tensor::Tensor> bias;
};

class QuantMethod {
public:
    virtual ~QuantMethod() = default;

    // The record name and its fields, for logs and tests.
    virtual std::string debug_string() const = 0;

    // Serialisation (UQFF).
    // The kind name ("unquant-linear", "gguf", ...).
    virtual std::string_view name() const = 0;
    virtual bool uqff_serde_supported() const { return false; }
    // The layer's UQFF record; refused by default.
    virtual UqffBytes serialize() const;
    // The record with `bias` in place of the layer's own; refused by default.
    virtual UqffBytes serialize_with_bias(std::optional<tensor::Tensor> bias) const;

    // The weight as a float tensor.
    virtual tensor::Tensor dequantize_weight() const = 0;
    // `forward` with x converted to `quantized_act_dtype` (when there is one)
    // and the result converted back to x's dtype.
    virtual tensor::Tensor forward_with_act_cast(const tensor::Tensor& x) const;
    // x [..., in] times the transposed weight, plus the bias where there is one.
    virtual tensor::Tensor forward(const tensor::Tensor& x) const = 0;
    virtual tensor::Tensor gather_forward_with_act_cast(const tensor::Tensor& x, const tensor::Tensor& indices) const;
    // The product of x with the stacked expert weights `indices` selects.
    virtual tensor::Tensor gather_forward(const tensor::Tensor& x, const tensor::Tensor& indices) const;
    // The dtype inputs are cast to before the product; none by default.
    virtual std::optional<tensor::DType> quantized_act_dtype() const { return std::nullopt; }
    virtual std::pair<tensor::DType, tensor::Device> dtype_and_device() const = 0;
    // A new layer whose weight is weight + delta (delta already scaled).
    virtual QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const = 0;
    // The layer quantised to `dtype` (none: only moved) on `device`. `self`
    // is the caller's handle to this layer, released when the call returns.
    virtual QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype,
                                        const tensor::Device& device, IsqCounter& n_quantized,
                                        std::optional<std::vector<float>> imatrix_weight,
                                        QuantizeOntoGuard guard) const = 0;
    // The plain weight and bias; none by default.
    virtual std::optional<WeightBias> unquantized_weight_bias() const { return std::nullopt; }
    // Importance statistics; refused by default. Beginning needs the only
    // handle to the layer.
    virtual void begin_stats_tracking();
    virtual tensor::Tensor end_stats_tracking();
    virtual std::optional<ParallelLayerKind> parallel_kind() const { return std::nullopt; }
};

// The refusal texts shared by kinds and wrappers.
[[noreturn]] void refuse_gather_forward(std::string_view name);
[[noreturn]] void refuse_stats_tracking(std::string_view name);

// A placeholder for a layer whose tensors are not in the checkpoint; loading
// UQFF artefacts replaces it. Every use fails.
class DummyLayer final : public QuantMethod {
public:
    std::string debug_string() const override { return "DummyLayer"; }
    std::string_view name() const override { return "dummy"; }
    tensor::Tensor dequantize_weight() const override;
    tensor::Tensor forward_with_act_cast(const tensor::Tensor& x) const override;
    tensor::Tensor forward(const tensor::Tensor& x) const override;
    std::pair<tensor::DType, tensor::Device> dtype_and_device() const override;
    QuantMethodHandle add_delta_w(const tensor::Tensor& delta) const override;
    QuantMethodHandle apply_isq(QuantMethodHandle self, std::optional<IsqType> dtype, const tensor::Device& device,
                                IsqCounter& n_quantized, std::optional<std::vector<float>> imatrix_weight,
                                QuantizeOntoGuard guard) const override;
};

// Constructor parameters of the layer kinds.
struct UnquantizedParams {
    tensor::Tensor weight;
    std::optional<tensor::Tensor> bias;
};
struct DummyParams {};
struct GgufParams {
    std::shared_ptr<const tensor::QTensor> q_weight;
    std::optional<tensor::Tensor> bias;
};
struct GptqParams {
    tensor::Tensor q_weight;
    tensor::Tensor q_zeros;
    tensor::Tensor scales;
    std::optional<tensor::Tensor> g_idx;
    std::optional<tensor::Tensor> bias;
    std::int32_t bits = 0;
    bool is_awq = false;
};
struct AfqParams {
    tensor::Tensor weight;
    std::optional<tensor::Tensor> bias;
    std::uint8_t bits = 0;
    std::size_t group_size = 0;
};
struct Fp8Params {
    WeightBias lin;
    tensor::DType dtype = tensor::DType::F8E4M3;
};
struct PerTensorFp8Params {
    tensor::Tensor weight;
    tensor::Tensor weight_scale_inv;
    std::optional<tensor::Tensor> activation_scale;
    std::optional<tensor::Tensor> bias;
    tensor::DType dequant_dtype = tensor::DType::BF16;
};

// The debug form of an optional tensor ("None" or "Tensor[dims; dtype]").
std::string debug_tensor(const std::optional<tensor::Tensor>& t);

}  // namespace velto_nimbrel_quant
