#pragma once
// The masks that decide which keys a query attends to. All are additive: 0
// where the key is visible, a very negative value where it is not.
//
// A causal mask is carried as a description (past length, new positions,
// window) so that the attention kernels can apply it block by block; its
// tensor is built only when someone asks for it.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::layers_masker {

// Row r is the query at absolute position past_len + r, column j the key at
// position j. A window of w lets a query see the w keys that end at its own
// position (itself included), the same count a rotating cache of w keys holds
// when decoding.
struct CausalMask {
    std::size_t past_len = 0;
    std::size_t tgt_len = 0;
    std::optional<std::size_t> sliding_window;
    tensor::DType dtype = tensor::DType::F32;
    tensor::Device device;
};

// [tgt_len, past_len + tgt_len]: 0 visible, -inf blocked, in the mask's dtype.
tensor::Tensor causal_mask_tensor(const CausalMask& mask);

class AttentionMask {
public:
    enum class Kind : std::uint8_t { None, Implicit, Custom, Causal };

    static AttentionMask none() { return AttentionMask(Kind::None); }
    static AttentionMask implicit() { return AttentionMask(Kind::Implicit); }
    static AttentionMask custom(tensor::Tensor mask);
    static AttentionMask causal(CausalMask mask);

    Kind kind() const { return kind_; }
    // Whether the mask limits any key (a tensor or a causal description).
    bool is_custom() const { return kind_ == Kind::Custom || kind_ == Kind::Causal; }
    // The Custom tensor, or null.
    const tensor::Tensor* custom_tensor() const { return kind_ == Kind::Custom ? &tensor_ : nullptr; }
    // The Causal description, or null.
    const CausalMask* causal_mask() const { return kind_ == Kind::Causal ? &causal_ : nullptr; }
    // The additive tensor of a Custom or Causal mask (built for the latter).
    std::optional<tensor::Tensor> to_tensor() const;

private:
    explicit AttentionMask(Kind kind) : kind_(kind) {}
    Kind kind_;
    tensor::Tensor tensor_;
    CausalMask causal_;
};

// How the mask builders learn how many keys are cached before this step.
class PastLengthSource {
public:
    virtual ~PastLengthSource() = default;
    virtual std::size_t past_length() const = 0;
};

// The step's per-sequence offsets: their common value, or 0 when they differ.
class OffsetsPastLength final : public PastLengthSource {
public:
    explicit OffsetsPastLength(std::vector<std::size_t> offsets) : offsets_(std::move(offsets)) {}
    std::size_t past_length() const override;

private:
    std::vector<std::size_t> offsets_;
};
std::size_t offsets_past_length(const std::vector<std::size_t>& offsets);

// Per-layer optional (K, V) pairs: dim 2 of the first layer's K, 0 when absent.
using KvList = std::vector<std::optional<std::pair<tensor::Tensor, tensor::Tensor>>>;
class KvListPastLength final : public PastLengthSource {
public:
    explicit KvListPastLength(const KvList& kv) : kv_(kv) {}
    std::size_t past_length() const override;

private:
    const KvList& kv_;
};
std::size_t kv_list_past_length(const KvList& kv);

// input_ids [batch, tgt_len] (only the shape and device are read). None for a
// one-token step, else a Causal mask.
AttentionMask make_causal_mask(const tensor::Tensor& input_ids, const PastLengthSource& past, tensor::DType dtype,
                               std::optional<std::size_t> sliding_window);

// The causal mask cut into chunks of `chunk_size` positions counted from the
// first new position; every cached key stays visible. Nothing for one token.
std::optional<tensor::Tensor> llama4_attention_mask(const tensor::Tensor& input_ids, std::size_t chunk_size,
                                                    const PastLengthSource& past, tensor::DType dtype);

// mask [batch, src_len] (1 real, 0 pad) to [batch, 1, tgt_len, src_len]: 0 at
// real positions, the lowest finite F32 at pads.
tensor::Tensor expand_padding_mask(const tensor::Tensor& mask, tensor::DType dtype,
                                   std::optional<std::size_t> tgt_len);

// xs with `value` where the broadcast integer mask is non-zero; the value is
// made in its own type and then converted to xs's dtype.
tensor::Tensor masked_fill(const tensor::Tensor& xs, const tensor::Tensor& mask, float value);
tensor::Tensor masked_fill(const tensor::Tensor& xs, const tensor::Tensor& mask, double value);
tensor::Tensor masked_fill(const tensor::Tensor& xs, const tensor::Tensor& mask, std::int64_t value);
// xs with `values` (moved to xs's device and dtype, broadcast) where the mask
// is non-zero; xs itself without a mask.
tensor::Tensor masked_fill_with_tensor(const std::optional<tensor::Tensor>& mask, tensor::Tensor xs,
                                       const tensor::Tensor& values);

}  // namespace velto_nimbrel_core::layers_masker
