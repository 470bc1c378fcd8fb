#include "velto-nimbrel-core/layers_masker/layers_masker.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/elementwise.hpp"

#include <limits>

namespace velto_nimbrel_core::layers_masker {

using tensor::DType;
using tensor::Tensor;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// tgt_len of the step (dim 1 of the input ids).
std::size_t target_length(const Tensor& input_ids) { return input_ids.dims2()[1]; }

Tensor fill_with(const Tensor& xs, const Tensor& mask, const Tensor& filled) {
    const Tensor m = mask.broadcast_as(xs.shape());
    return tensor::where_cond(m, filled.to_dtype(xs.dtype()), xs);
}

}  // namespace

Tensor causal_mask_tensor(const CausalMask& mask) {
    const std::size_t n = mask.past_len + mask.tgt_len;
    std::vector<float> values(mask.tgt_len * n);
    for (std::size_t r = 0; r < mask.tgt_len; ++r) {
        const std::size_t pos = mask.past_len + r;
        for (std::size_t j = 0; j < n; ++j) {
            bool visible = j <= pos;
            if (mask.sliding_window) visible = visible && pos - j < *mask.sliding_window;
            values[r * n + j] = visible ? 0.0f : kNegInf;
        }
    }
    return tensor::from_vector(values, {mask.tgt_len, n}, mask.device).to_dtype(mask.dtype);
}

AttentionMask AttentionMask::custom(Tensor mask) {
    AttentionMask m(Kind::Custom);
    m.tensor_ = std::move(mask);
    return m;
}

AttentionMask AttentionMask::causal(CausalMask mask) {
    AttentionMask m(Kind::Causal);
    m.causal_ = mask;
    return m;
}

std::optional<Tensor> AttentionMask::to_tensor() const {
    if (kind_ == Kind::Custom) return tensor_;
    if (kind_ == Kind::Causal) return causal_mask_tensor(causal_);
    return std::nullopt;
}

std::size_t offsets_past_length(const std::vector<std::size_t>& offsets) {
    if (offsets.empty()) base::panic("position offsets must not be empty");
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] != offsets[i - 1]) return 0;
    return offsets.front();
}
std::size_t OffsetsPastLength::past_length() const { return offsets_past_length(offsets_); }

std::size_t kv_list_past_length(const KvList& kv) {
    if (kv.empty()) base::panic("the per-layer KV list must not be empty");
    if (!kv.front()) return 0;
    const Tensor& k = kv.front()->first;
    if (k.rank() < 3) base::panic("K of the first layer must have at least 3 dims");
    return k.dim(2);
}
std::size_t KvListPastLength::past_length() const { return kv_list_past_length(kv_); }

AttentionMask make_causal_mask(const Tensor& input_ids, const PastLengthSource& past, DType dtype,
                               std::optional<std::size_t> sliding_window) {
    const std::size_t past_len = past.past_length();
    const std::size_t tgt_len = target_length(input_ids);
    if (tgt_len == 1) return AttentionMask::none();
    return AttentionMask::causal(CausalMask{past_len, tgt_len, sliding_window, dtype, input_ids.device()});
}

std::optional<Tensor> llama4_attention_mask(const Tensor& input_ids, std::size_t chunk_size,
                                            const PastLengthSource& past, DType dtype) {
    const std::size_t past_len = past.past_length();
    const std::size_t tgt_len = target_length(input_ids);
    if (tgt_len == 1) return std::nullopt;
    if (chunk_size == 0) throw base::Error("llama4_attention_mask: chunk size must be at least 1");
    const std::size_t n = past_len + tgt_len, c = chunk_size;
    std::vector<std::uint8_t> blocked(tgt_len * n, 0);
    for (std::size_t r = 0; r < tgt_len; ++r)
        for (std::size_t j = past_len; j < n; ++j) {
            const std::size_t d = j - past_len;
            blocked[r * n + j] = (d > r || d / c != r / c) ? 1 : 0;
        }
    const Tensor zero = tensor::scalar(0.0).to_device(input_ids.device()).to_dtype(dtype).broadcast_as({tgt_len, n});
    return masked_fill(zero, tensor::from_vector(blocked, {tgt_len, n}, input_ids.device()), kNegInf);
}

Tensor expand_padding_mask(const Tensor& mask, DType dtype, std::optional<std::size_t> tgt_len) {
    const auto [batch, src_len] = mask.dims2();
    const std::size_t tgt = tgt_len.value_or(src_len);
    const Tensor expanded = mask.unsqueeze(1).unsqueeze(1).broadcast_as({batch, 1, tgt, src_len}).to_dtype(dtype);
    const Tensor inverted = 1.0 - expanded;
    return masked_fill(inverted, inverted.to_dtype(DType::U8), std::numeric_limits<float>::lowest());
}

Tensor masked_fill(const Tensor& xs, const Tensor& mask, float value) {
    return fill_with(xs, mask, tensor::full(value, xs.shape(), DType::F32, xs.device()));
}
Tensor masked_fill(const Tensor& xs, const Tensor& mask, double value) {
    return fill_with(xs, mask, tensor::full(value, xs.shape(), DType::F64, xs.device()));
}
Tensor masked_fill(const Tensor& xs, const Tensor& mask, std::int64_t value) {
    return fill_with(xs, mask, tensor::full(static_cast<double>(value), xs.shape(), DType::I64, xs.device()));
}

Tensor masked_fill_with_tensor(const std::optional<Tensor>& mask, Tensor xs, const Tensor& values) {
    if (!mask) return xs;
    const Tensor v = values.to_device(xs.device()).to_dtype(xs.dtype()).broadcast_as(xs.shape());
    return tensor::where_cond(mask->broadcast_as(xs.shape()), v, xs);
}

}  // namespace velto_nimbrel_core::layers_masker
