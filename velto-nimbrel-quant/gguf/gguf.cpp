#include "velto-nimbrel-quant/gguf/gguf.hpp"

#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/uqff.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/grouped_linear.hpp"
#include "platform/tensor/quantized/linear.hpp"
#include "platform/tensor/quantized/qmatmul.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::GgmlDType;
using tensor::QTensor;
using tensor::Shape;
using tensor::Tensor;

namespace {
[[noreturn]] void invalid_ggml_isq() { base::fail("Expected valid GGML ISQ type."); }
}  // namespace

IsqType isq_type_from_ggml(GgmlDType t) {
    switch (t) {
    case GgmlDType::Q4_0: return IsqType::Q4_0;
    case GgmlDType::Q4_1: return IsqType::Q4_1;
    case GgmlDType::Q5_0: return IsqType::Q5_0;
    case GgmlDType::Q5_1: return IsqType::Q5_1;
    case GgmlDType::Q8_0: return IsqType::Q8_0;
    case GgmlDType::Q8_1: return IsqType::Q8_1;
    case GgmlDType::Q2K: return IsqType::Q2K;
    case GgmlDType::Q3K: return IsqType::Q3K;
    case GgmlDType::Q4K: return IsqType::Q4K;
    case GgmlDType::Q5K: return IsqType::Q5K;
    case GgmlDType::Q6K: return IsqType::Q6K;
    case GgmlDType::Q8K: return IsqType::Q8K;
    default: invalid_ggml_isq();
    }
}

GgmlDType ggml_type_from_isq(IsqType t) {
    static constexpr GgmlDType kTypes[] = {GgmlDType::Q4_0, GgmlDType::Q4_1, GgmlDType::Q5_0, GgmlDType::Q5_1,
                                           GgmlDType::Q8_0, GgmlDType::Q8_1, GgmlDType::Q2K,  GgmlDType::Q3K,
                                           GgmlDType::Q4K,  GgmlDType::Q5K,  GgmlDType::Q6K,  GgmlDType::Q8K};
    if (!is_ggml_isq_type(t)) invalid_ggml_isq();
    return kTypes[static_cast<std::size_t>(t)];
}

std::shared_ptr<const QTensor> isq_quantize_ggml(const Tensor& w, IsqType target, IsqCounter& n_quantized,
                                                 const std::optional<std::vector<float>>& imatrix,
                                                 const tensor::Device& device, const QuantizeOntoGuard& guard) {
    const std::optional<GgmlDType> eff = w.rank() == 0 ? std::nullopt : effective_ggml_type(target, w.dim(-1));
    GgmlDType t = GgmlDType::F32;
    if (eff) {
        t = *eff;
        n_quantized.fetch_add(1);
    } else {
        log_warn_once(fmt::format("Skipping quantization of tensor with shape {} as it is not quantizable.",
                                  w.shape().to_string()));
    }
    const QTensor q = QTensor::quantize(w, t, imatrix ? &*imatrix : nullptr);
    if (device.is_cpu()) return std::make_shared<const QTensor>(q);
    const auto raw = q.bytes();
    auto hold = guard.acquire();
    return std::make_shared<const QTensor>(QTensor::from_bytes(t, q.shape(), raw.data(), raw.size(), device));
}

GgufMatMul::GgufMatMul(GgufParams params) : b_(std::move(params.bias)) {
    const auto& q = params.q_weight;
    if (!q) base::panic("GgufMatMul needs a quantised weight");
    if (!tensor::is_quantized(q->dtype()) || tensor::dequantize_all_requested())
        w_ = q->dequantize(DType::F32);
    else if (tensor::dequantize_all_f16_requested())
        w_ = F16Weight{q->dequantize(DType::F16)};
    else
        w_ = q;
}

QuantMethodHandle GgufMatMul::create(std::shared_ptr<const QTensor> q, std::optional<Tensor> b) {
    return std::make_shared<GgufMatMul>(GgufParams{std::move(q), std::move(b)});
}

QuantMethodHandle GgufMatMul::create(QTensor q, std::optional<Tensor> b) {
    return create(std::make_shared<const QTensor>(std::move(q)), std::move(b));
}

const QTensor* GgufMatMul::qweight() const {
    const auto* q = std::get_if<std::shared_ptr<const QTensor>>(&w_);
    return q ? q->get() : nullptr;
}

std::string GgufMatMul::debug_string() const {
    std::string w;
    if (const QTensor* q = qweight())
        w = fmt::format("QTensor[{}; {}]", q->shape().to_string(), tensor::ggml_dtype_name(q->dtype()));
    else if (const auto* t = std::get_if<Tensor>(&w_))
        w = "Tensor(" + debug_tensor(*t) + ")";
    else
        w = "TensorF16(" + debug_tensor(std::get<F16Weight>(w_).t) + ")";
    return fmt::format("GgufMatMul {{ w: {}, b: {} }}", w, debug_tensor(b_));
}

Tensor GgufMatMul::float_weight() const {
    if (const QTensor* q = qweight()) return q->dequantize(DType::F32);
    if (const auto* t = std::get_if<Tensor>(&w_)) return *t;
    return std::get<F16Weight>(w_).t;
}

Tensor GgufMatMul::dequantize_weight() const { return float_weight().to_dtype(DType::F32); }

Tensor GgufMatMul::forward(const Tensor& x) const {
    // The block products take x in any float dtype and answer in it; the
    // bias is added in F32 before that rounding.
    const Tensor bias = b_ ? *b_ : Tensor();
    if (const QTensor* q = qweight()) return tensor::linear(x, *q, bias);
    if (const auto* t = std::get_if<Tensor>(&w_)) return tensor::linear(x, *t, bias);
    return tensor::linear(x, std::get<F16Weight>(w_).t, bias);
}

Tensor GgufMatMul::gather_forward(const Tensor& x, const Tensor& indices) const {
    Tensor w;
    if (const QTensor* q = qweight())
        w = q->dequantize(DType::F32).to_device(x.device());
    else
        w = float_weight();
    Tensor y = UnquantLinear(w, std::nullopt).gather_forward(x, indices);
    if (!b_) return y;
    return y + *b_;
}

std::vector<Tensor> forward_group_with_act_cast(std::span<const QuantMethod* const> layers, const Tensor& x) {
    constexpr std::size_t kMax = 8;
    const QTensor* weights[kMax];
    Tensor biases[kMax];
    bool grouped = layers.size() <= kMax;
    for (std::size_t i = 0; grouped && i < layers.size(); ++i) {
        const auto* g = dynamic_cast<const GgufMatMul*>(layers[i]);
        weights[i] = g ? g->qweight() : nullptr;
        grouped = weights[i] != nullptr;
        if (grouped && g->bias()) biases[i] = *g->bias();
    }
    std::vector<Tensor> out;
    if (!grouped) {
        out.reserve(layers.size());
        for (const QuantMethod* l : layers) out.push_back(l->forward_with_act_cast(x));
        return out;
    }
    // As forward_with_act_cast: F32 in, the input's dtype out.
    out = tensor::linear_group(x.to_dtype(DType::F32), std::span(weights, layers.size()), std::span(biases, layers.size()));
    for (Tensor& t : out) t = t.to_dtype(x.dtype());
    return out;
}

std::pair<DType, tensor::Device> GgufMatMul::dtype_and_device() const {
    if (const QTensor* q = qweight()) return {DType::F32, q->device()};
    const Tensor t = float_weight();
    return {t.dtype(), t.device()};
}

QuantMethodHandle GgufMatMul::add_delta_w(const Tensor& delta) const {
    if (const QTensor* q = qweight()) {
        const Tensor sum = q->dequantize(DType::F32) + delta;
        auto nq = std::make_shared<const QTensor>(QTensor::quantize(sum, q->dtype()));
        return std::shared_ptr<GgufMatMul>(new GgufMatMul(Weight{std::move(nq)}, b_));
    }
    if (const auto* t = std::get_if<Tensor>(&w_)) return std::shared_ptr<GgufMatMul>(new GgufMatMul(Weight{*t + delta}, b_));
    return std::shared_ptr<GgufMatMul>(new GgufMatMul(Weight{F16Weight{std::get<F16Weight>(w_).t + delta}}, b_));
}

QuantMethodHandle GgufMatMul::apply_isq(QuantMethodHandle /*self*/, std::optional<IsqType> dtype,
                                        const tensor::Device& device, IsqCounter& n_quantized,
                                        std::optional<std::vector<float>> imatrix_weight,
                                        QuantizeOntoGuard guard) const {
    if (dtype == IsqType::F8Q8) {
        n_quantized.fetch_add(1);
        // The F8Q8 kind is not part of this build yet.
        base::panic("not yet implemented");
    }
    if (!dtype) {
        std::optional<Tensor> b;
        if (b_) b = b_->to_device(device);
        if (const QTensor* q = qweight()) {
            auto nq = std::make_shared<const QTensor>(
                QTensor::quantize(q->dequantize(DType::F32).to_device(device), q->dtype()));
            return std::shared_ptr<GgufMatMul>(new GgufMatMul(Weight{std::move(nq)}, std::move(b)));
        }
        if (const auto* t = std::get_if<Tensor>(&w_))
            return std::shared_ptr<GgufMatMul>(new GgufMatMul(Weight{t->to_device(device)}, std::move(b)));
        return std::shared_ptr<GgufMatMul>(
            new GgufMatMul(Weight{F16Weight{std::get<F16Weight>(w_).t.to_device(device)}}, std::move(b)));
    }
    const Tensor w = float_weight();
    if (!is_ggml_isq_type(*dtype)) invalid_ggml_isq();
    return create(isq_quantize_ggml(w, *dtype, n_quantized, imatrix_weight, device, guard), b_);
}

namespace {

// The block type of a record's GGUF type id: the float types and the twelve
// GGML targets.
GgmlDType record_block_type(std::uint32_t id) {
    const std::optional<GgmlDType> t = tensor::ggml_dtype_from_gguf_id(id);
    if (!t) base::fail("unknown dtype for quantized weight tensor {}", id);
    return *t;
}

}  // namespace

UqffBytes GgufMatMul::serialize() const { return serialize_with_bias(b_); }

UqffBytes GgufMatMul::serialize_with_bias(std::optional<Tensor> bias) const {
    const QTensor* q = qweight();
    if (!q) base::fail("Cannot serialize non-quantized");
    const auto raw = q->bytes();
    UqffWriter out;
    out.u32(UQFF_VERSION);
    out.u8(static_cast<std::uint8_t>(QuantizedSerdeType::Gguf));
    out.checked_u32(raw.size(), "GGUF weight data");
    out.u8(bias ? 1 : 0);
    out.u32(tensor::gguf_type_id(q->dtype()));
    out.checked_u32(q->rank(), "GGUF weight rank");
    for (std::size_t d : q->dims()) out.checked_u32(d, "GGUF weight dimension");
    out.bytes({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    if (bias) write_uqff_tensor(out.buffer(), *bias);
    return out.take();
}

std::pair<QuantMethodHandle, std::optional<Tensor>> GgufMatMul::deserialize_with_external_bias(
    std::span<const std::uint8_t> data, const tensor::Device& device, const QuantizeOntoGuard& guard) {
    UqffReadCursor cursor(data);
    read_uqff_version_and_kind(cursor, QuantizedSerdeType::Gguf);
    const std::uint32_t len = cursor.read_u32();
    const bool has_bias = cursor.read_u8() != 0;
    const std::uint32_t id = cursor.read_u32();
    const GgmlDType t = record_block_type(id);
    const std::uint32_t rank = cursor.read_u32();
    if (std::uint64_t(rank) * 4 > cursor.remaining()) cursor.read_bytes(cursor.remaining() + 1);
    std::vector<std::size_t> dims;
    dims.reserve(rank);
    std::size_t elements = 1;
    for (std::uint32_t i = 0; i < rank; ++i) {
        dims.push_back(cursor.read_u32());
        // A product that wraps could match a short data length.
        if (__builtin_mul_overflow(elements, dims.back(), &elements))
            base::fail("GGUF weight record has dimensions too large to hold");
    }
    const auto raw = cursor.read_bytes(len);
    std::shared_ptr<const QTensor> q;
    {
        auto hold = guard.acquire();
        q = std::make_shared<const QTensor>(QTensor::from_bytes(t, Shape(std::move(dims)), raw.data(), raw.size(), device));
    }
    std::optional<Tensor> b;
    if (has_bias) b = read_uqff_tensor(cursor, device);
    return {create(std::move(q)), std::move(b)};
}

IsqType GgufMatMul::read_uqff_isq_type(std::span<const std::uint8_t> data) {
    UqffReadCursor cursor(data);
    read_uqff_version_and_kind(cursor, QuantizedSerdeType::Gguf);
    cursor.read_u32();
    cursor.read_u8();
    const std::uint32_t id = cursor.read_u32();
    const GgmlDType t = record_block_type(id);
    return isq_type_from_ggml(t);
}

QuantMethodHandle GgufMatMul::deserialize(std::span<const std::uint8_t> data, const tensor::Device& device,
                                          const QuantizeOntoGuard& guard) {
    auto [layer, bias] = deserialize_with_external_bias(data, device, guard);
    if (!bias) return layer;
    const auto* g = static_cast<const GgufMatMul*>(layer.get());
    return std::shared_ptr<GgufMatMul>(new GgufMatMul(g->w_, std::move(bias)));
}

}  // namespace velto_nimbrel_quant
