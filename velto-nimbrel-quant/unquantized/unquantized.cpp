#include "velto-nimbrel-quant/unquantized/unquantized.hpp"

#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/uqff.hpp"
#include "velto-nimbrel-quant/utils/log.hpp"
#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "platform/tensor/quantized/qtensor.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::GgmlDType;
using tensor::Shape;
using tensor::Tensor;

UnquantLinear::UnquantLinear(UnquantizedParams params) : w_(std::move(params.weight)), b_(std::move(params.bias)) {}

UnquantLinear::UnquantLinear(Tensor w, std::optional<Tensor> b, std::optional<ImatrixLayerStats> stats)
    : w_(std::move(w)), b_(std::move(b)), stats_(std::move(stats)) {}

QuantMethodHandle UnquantLinear::create(Tensor w, std::optional<Tensor> b) {
    return std::make_shared<UnquantLinear>(UnquantizedParams{std::move(w), std::move(b)});
}

std::string UnquantLinear::debug_string() const {
    return fmt::format("UnquantLinear {{ w: {}, b: {}, stats: {} }}", debug_tensor(w_), debug_tensor(b_),
                       stats_ ? stats_->debug_string() : "None");
}

Tensor UnquantLinear::forward(const Tensor& x) const {
    if (stats_) stats_->process(x);
    if (w_.rank() < 2) tensor::throw_rank_mismatch(2, w_.shape());
    // The weight is read where it lies: never copied or converted per call.
    if (w_.rank() == 2) return tensor::linear(x, w_, b_ ? *b_ : Tensor());
    Tensor y = tensor::matmul(x, w_.t());
    if (!b_) return y;
    return y + *b_;
}

Tensor UnquantLinear::gather_forward(const Tensor& x, const Tensor& indices) const {
    if (w_.rank() != 3) tensor::throw_rank_mismatch(3, w_.shape());
    const auto& d = x.dims();
    const std::size_t n = w_.dims()[1];
    const std::size_t kdim = w_.dims()[2];
    if (x.rank() == 3 && d[1] == 1) {
        if (indices.rank() != 2) tensor::throw_rank_mismatch(2, indices.shape());
        const std::size_t t = d[0];
        const std::size_t k = indices.dims()[1];
        const Tensor ids = indices.reshape(Shape{t * k});
        const Tensor sel = tensor::index_select(w_, ids, 0);                      // [J, N, K]
        const Tensor xs = x.broadcast_as(Shape{t, k, kdim}).reshape(Shape{t * k, kdim}).unsqueeze(1);  // [J, 1, K]
        const Tensor y = tensor::matmul(xs, sel.transpose(1, 2)).squeeze(1);     // [J, N]
        return y.reshape(Shape{t, k, n});
    }
    if (x.rank() == 5 && d[2] == 1 && d[3] == 1) {
        if (indices.rank() != 3) tensor::throw_rank_mismatch(3, indices.shape());
        const std::size_t b = d[0], s = d[1];
        const std::size_t k = indices.dims()[2];
        const Tensor ids = indices.reshape(Shape{b * s * k});
        const Tensor sel = tensor::index_select(w_, ids, 0);
        const Tensor xs = x.reshape(Shape{b * s, kdim})
                              .unsqueeze(1)
                              .broadcast_as(Shape{b * s, k, kdim})
                              .reshape(Shape{b * s * k, kdim})
                              .unsqueeze(1);
        const Tensor y = tensor::matmul(xs, sel.transpose(1, 2)).squeeze(1);
        return y.reshape(Shape{b, s, k, n});
    }
    base::fail("UnquantLinear::gather_forward: unsupported input shape {}", x.shape().to_string());
}

std::pair<DType, tensor::Device> UnquantLinear::dtype_and_device() const { return {w_.dtype(), w_.device()}; }

QuantMethodHandle UnquantLinear::add_delta_w(const Tensor& delta) const {
    if (delta.shape() != w_.shape()) tensor::throw_shape_mismatch("add", w_.shape(), delta.shape());
    return std::shared_ptr<UnquantLinear>(new UnquantLinear(w_ + delta, b_, stats_));
}

void UnquantLinear::begin_stats_tracking() { stats_ = ImatrixLayerStats::create(w_, w_.device()); }

Tensor UnquantLinear::end_stats_tracking() {
    if (!stats_) refuse_stats_tracking(name());
    Tensor v = stats_->compute_imatrix();
    stats_->clear();
    return v;
}

std::optional<GgmlDType> effective_ggml_type(IsqType target, std::size_t cols) {
    GgmlDType t = ggml_type_from_isq(target);
    auto fits = [&](GgmlDType d) { return cols % tensor::ggml_block_size(d) == 0; };
    if (fits(t)) return t;
    if (tensor::ggml_block_size(t) != 256) return std::nullopt;
    switch (t) {
    case GgmlDType::Q2K:
    case GgmlDType::Q3K: t = GgmlDType::Q4_0; break;
    case GgmlDType::Q4K: t = GgmlDType::Q4_1; break;
    case GgmlDType::Q5K: t = GgmlDType::Q5_0; break;
    case GgmlDType::Q6K: t = GgmlDType::Q5_1; break;
    default: t = GgmlDType::Q8_1; break;
    }
    if (fits(t)) return t;
    return std::nullopt;
}

namespace {

[[noreturn]] void refuse_imatrix(std::string_view kind) { base::fail("{} does not support imatrix.", kind); }

}  // namespace

QuantMethodHandle UnquantLinear::apply_isq(QuantMethodHandle /*self*/, std::optional<IsqType> dtype,
                                           const tensor::Device& device, IsqCounter& n_quantized,
                                           std::optional<std::vector<float>> imatrix_weight,
                                           QuantizeOntoGuard guard) const {
    if (!dtype) {
        auto hold = guard.acquire();
        std::optional<Tensor> b;
        if (b_) b = b_->to_device(device);
        return create(w_.to_device(device), std::move(b));
    }
    const IsqType target = *dtype;
    if (is_ggml_isq_type(target)) {
        auto q = isq_quantize_ggml(w_, target, n_quantized, imatrix_weight, device, guard);
        std::optional<Tensor> b;
        if (b_) b = b_->to_dtype(DType::F32).to_device(device);
        return GgufMatMul::create(std::move(q), std::move(b));
    }
    auto hold = guard.acquire();
    switch (target) {
    case IsqType::HQQ8:
    case IsqType::HQQ4:
        if (imatrix_weight) refuse_imatrix("HQQ");
        n_quantized.fetch_add(1);
        break;
    case IsqType::F8E4M3:
        if (imatrix_weight) refuse_imatrix("F8E4M3");
        break;
    case IsqType::F8Q8:
        if (imatrix_weight) refuse_imatrix("F8Q8");
        break;
    case IsqType::MXFP4:
        if (imatrix_weight) refuse_imatrix("MXFP4");
        n_quantized.fetch_add(1);
        break;
    default:  // AFQ8 to AFQ2
        if (imatrix_weight) refuse_imatrix("AFQ");
        n_quantized.fetch_add(1);
        break;
    }
    // The quantisers of these kinds are not part of this build yet.
    base::panic("not yet implemented");
}

UqffBytes UnquantLinear::serialize() const { return serialize_with_bias(b_); }

UqffBytes UnquantLinear::serialize_with_bias(std::optional<Tensor> bias) const {
    UqffWriter out;
    write_uqff_header(out, QuantizedSerdeType::Unquant, bias.has_value());
    write_uqff_tensor(out.buffer(), w_);
    if (bias) write_uqff_tensor(out.buffer(), *bias);
    return out.take();
}

std::pair<QuantMethodHandle, std::optional<Tensor>> UnquantLinear::deserialize_with_external_bias(
    std::span<const std::uint8_t> data, const tensor::Device& device, const QuantizeOntoGuard& guard) {
    UqffReadCursor cursor(data);
    read_uqff_version_and_kind(cursor, QuantizedSerdeType::Unquant);
    const bool has_bias = cursor.read_u8() != 0;
    auto hold = guard.acquire();
    Tensor w = read_uqff_tensor(cursor, device);
    std::optional<Tensor> b;
    if (has_bias) b = read_uqff_tensor(cursor, device);
    return {create(std::move(w)), std::move(b)};
}

QuantMethodHandle UnquantLinear::deserialize(std::span<const std::uint8_t> data, const tensor::Device& device,
                                             const QuantizeOntoGuard& guard) {
    UqffReadCursor cursor(data);
    read_uqff_version_and_kind(cursor, QuantizedSerdeType::Unquant);
    const bool has_bias = cursor.read_u8() != 0;
    auto hold = guard.acquire();
    Tensor w = read_uqff_tensor(cursor, device);
    std::optional<Tensor> b;
    if (has_bias) b = read_uqff_tensor(cursor, device);
    return create(std::move(w), std::move(b));
}

}  // namespace velto_nimbrel_quant
