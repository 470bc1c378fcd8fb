#include "velto-nimbrel-quant/blockwise_fp8/blockwise_fp8.hpp"

#include "velto-nimbrel-quant/linear.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/utils/ops.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/ops.hpp"

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Layout;
using tensor::Shape;
using tensor::Storage;
using tensor::Tensor;

namespace {

template <typename Out>
Out narrow_to(float v) {
    if constexpr (std::is_same_v<Out, float>) return v;
    else return Out::from_float(v);
}

template <typename Out>
void dequantize_blocks(const std::uint8_t* w, const float* s, Out* out, std::size_t rows, std::size_t cols,
                       std::size_t scale_stride, std::size_t bs0, std::size_t bs1) {
    const std::size_t row_blocks = (rows + bs0 - 1) / bs0;
    const std::size_t col_blocks = (cols + bs1 - 1) / bs1;
    runtime::parallel_pool().for_each(row_blocks, [&](std::size_t bi) {
        runtime::parallel_pool().for_each(col_blocks, [&](std::size_t bj) {
            const float scale = s[bi * scale_stride + bj];
            for (std::size_t r = bi * bs0; r < std::min(rows, bi * bs0 + bs0); ++r)
                for (std::size_t c = bj * bs1; c < std::min(cols, bj * bs1 + bs1); ++c) {
                    const std::size_t pos = r * cols + c;
                    out[pos] = narrow_to<Out>(f8e4m3_to_f32(w[pos]) * scale);
                }
        });
    });
}

class Fp8BlockwiseDequantizeOp final : public tensor::CustomOp2 {
public:
    Fp8BlockwiseDequantizeOp(std::vector<std::size_t> block, DType out) : block_(std::move(block)), out_(out) {}
    std::string name() const override { return "fp8-blockwise-dequantize"; }

    tensor::CustomOutput cpu_forward(const Storage& scale, const Layout& scale_l, const Storage& weight,
                                     const Layout& weight_l) const override {
        if (weight.dtype() != DType::F8E4M3 || scale.dtype() != DType::F32) base::fail("Expected F8E4M3 weight!");
        if (!weight_l.is_contiguous() || weight_l.start_offset() != 0)
            base::fail("Expected weight to have start offset 0, continuous");
        if (!scale_l.is_contiguous() || scale_l.start_offset() != 0)
            base::fail("Expected scales to have start offset 0, continuous");
        if (weight_l.rank() != 2) base::fail("Expected weight to be rank 2");
        if (scale_l.rank() != 2 || block_.size() != 2) base::fail("Expected scale to be rank 2");
        if (out_ != DType::F16 && out_ != DType::BF16 && out_ != DType::F32)
            base::fail("unexpected out type of fp8 blockwise dequant {}", tensor::dtype_name(out_));
        const std::size_t rows = weight_l.dims()[0], cols = weight_l.dims()[1];
        const std::size_t bs0 = block_[0], bs1 = block_[1];
        if (bs0 == 0 || bs1 == 0) base::fail("fp8 blockwise dequant needs non-zero block sizes");
        const std::size_t row_blocks = (rows + bs0 - 1) / bs0, col_blocks = (cols + bs1 - 1) / bs1;
        const std::size_t scale_stride = scale_l.dims()[1];
        if (scale_l.dims()[0] < row_blocks || scale_stride < col_blocks)
            base::fail("fp8 blockwise dequant: scale grid {} too small for {} blocks of weight {}",
                       scale_l.shape().to_string(), Shape{row_blocks, col_blocks}.to_string(),
                       weight_l.shape().to_string());
        auto out = Storage::allocate(out_, rows * cols);
        const auto* w = weight.as<std::uint8_t>();
        const auto* s = scale.as<float>();
        switch (out_) {
        case DType::F16:
            dequantize_blocks(w, s, out->mutable_as<tensor::f16>(), rows, cols, scale_stride, bs0, bs1);
            break;
        case DType::BF16:
            dequantize_blocks(w, s, out->mutable_as<tensor::bf16>(), rows, cols, scale_stride, bs0, bs1);
            break;
        default: dequantize_blocks(w, s, out->mutable_as<float>(), rows, cols, scale_stride, bs0, bs1); break;
        }
        return {out, Shape{rows, cols}};
    }

private:
    std::vector<std::size_t> block_;
    DType out_;
};

}  // namespace

Tensor fp8_blockwise_dequantize(const Tensor& weight, const Tensor& scale_inv,
                                const std::vector<std::size_t>& weight_block_size, DType out) {
    return tensor::apply_op2(scale_inv, weight, Fp8BlockwiseDequantizeOp(weight_block_size, out));
}

BlockwiseFP8Linear::BlockwiseFP8Linear(Tensor weight, Tensor weight_scale_inv, std::optional<Tensor> bias,
                                       DType dequant_dtype, std::vector<std::size_t> weight_block_size)
    : weight_(std::move(weight)),
      weight_scale_inv_(std::move(weight_scale_inv)),
      bias_(std::move(bias)),
      dequant_dtype_(dequant_dtype),
      weight_block_size_(std::move(weight_block_size)) {}

QuantMethodHandle BlockwiseFP8Linear::load(std::size_t in_dim, std::size_t out_dim, const QuantizationConfig& config,
                                           bool bias, const ShardSpec& spec, ShardedWeights vb) {
    if (config.kind != QuantizationConfig::Kind::Fp8) base::fail("Unexpected quantization config.");
    if (!vb.contains_tensor("weight")) return std::make_shared<DummyLayer>();
    if (!vb.contains_tensor("weight_scale_inv")) return quantized_linear_b(in_dim, out_dim, bias, std::nullopt, std::move(vb));
    if (!config.weight_block_size)
        base::fail(
            "Blockwise FP8 requires weight_block_size to be set. Use per-tensor FP8 for models without block sizes.");
    const auto& wbs = *config.weight_block_size;
    if (wbs.size() != 2 || wbs[0] == 0 || wbs[1] == 0) base::fail("Expected weight_block_size of two non-zero sizes");
    std::vector<std::size_t> block(wbs.begin(), wbs.end());
    const std::size_t srows = (out_dim + block[0] - 1) / block[0], scols = (in_dim + block[1] - 1) / block[1];
    Tensor w = vb.get_sharded_2d(out_dim, in_dim, "weight", spec, DType::F8E4M3);
    Tensor s = vb.get_sharded_2d(srows, scols, "weight_scale_inv", spec, DType::F32);
    std::optional<Tensor> b;
    if (bias) b = vb.get_sharded_1d(out_dim, "bias", spec, vb.dtype());
    return std::make_shared<BlockwiseFP8Linear>(std::move(w), std::move(s), std::move(b), vb.dtype(), std::move(block));
}

std::string BlockwiseFP8Linear::debug_string() const {
    return fmt::format(
        "BlockwiseFP8Linear {{ weight: {}, weight_scale_inv: {}, bias: {}, dequant_dtype: {}, weight_block_size: [{}] }}",
        debug_tensor(weight_), debug_tensor(weight_scale_inv_), debug_tensor(bias_), tensor::dtype_name(dequant_dtype_),
        fmt::join(weight_block_size_, ", "));
}

Tensor BlockwiseFP8Linear::dequantize_weight() const {
    if (weight_.rank() == 3) {
        // An expert stack: each expert matrix with its own scale grid.
        std::vector<Tensor> experts;
        for (std::size_t e = 0; e < weight_.dims()[0]; ++e)
            experts.push_back(fp8_blockwise_dequantize(weight_.get(e).copy(), weight_scale_inv_.get(e).copy(),
                                                       weight_block_size_, dequant_dtype_));
        return tensor::stack(experts, 0);
    }
    return fp8_blockwise_dequantize(weight_, weight_scale_inv_, weight_block_size_, dequant_dtype_);
}

Tensor BlockwiseFP8Linear::forward(const Tensor& x) const { return UnquantLinear(dequantize_weight(), bias_).forward(x); }

Tensor BlockwiseFP8Linear::gather_forward(const Tensor& x, const Tensor& indices) const {
    const Tensor w = dequantize_weight();
    if (indices.rank() != 2) tensor::throw_rank_mismatch(2, indices.shape());
    if (w.rank() != 3) tensor::throw_rank_mismatch(3, w.shape());
    const std::size_t t = indices.dims()[0], k = indices.dims()[1];
    const std::size_t n = w.dims()[1], kd = w.dims()[2];
    const Tensor sel = tensor::index_select(w, indices.reshape(Shape{t * k}), 0);  // [T*k, N, K]
    Tensor xs;
    if (x.rank() == 3 && x.dims()[1] != 1)
        xs = x.reshape(Shape{t * k, 1, kd});
    else
        xs = x.reshape(Shape{t, 1, kd}).broadcast_as(Shape{t, k, kd}).contiguous().reshape(Shape{t * k, 1, kd});
    Tensor y = tensor::matmul(xs, sel.transpose(1, 2)).reshape(Shape{t, k, n});
    if (bias_) y = y + *bias_;
    return y;
}

std::pair<DType, tensor::Device> BlockwiseFP8Linear::dtype_and_device() const {
    return {DType::F8E4M3, weight_.device()};
}

QuantMethodHandle BlockwiseFP8Linear::add_delta_w(const Tensor&) const {
    base::fail("BlockwiseFP8Linear does not support add_delta_w");
}

QuantMethodHandle BlockwiseFP8Linear::apply_isq(QuantMethodHandle /*self*/, std::optional<IsqType> dtype,
                                                const tensor::Device& device, IsqCounter& n_quantized,
                                                std::optional<std::vector<float>> imatrix_weight,
                                                QuantizeOntoGuard guard) const {
    auto unquant = UnquantLinear::create(dequantize_weight(), bias_);
    return unquant->apply_isq(unquant, dtype, device, n_quantized, std::move(imatrix_weight), std::move(guard));
}

}  // namespace velto_nimbrel_quant
