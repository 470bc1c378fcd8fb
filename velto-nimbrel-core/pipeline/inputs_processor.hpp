#pragma once
// Model inputs of the text pipelines: the records the input builders fill,
// the prompt and completion builders, the padding helpers, and the text
// inputs processor that picks the builders for a step.
//
//     auto inputs = TextInputsProcessor().build_step_inputs({.sequences = seqs, .is_prompt = true});
//     const TextModelInputs& in = inputs.inputs.get<TextModelInputs>();
//
// A prompt batch feeds every sequence's uncached tokens as one row; a
// completion batch feeds each sequence's newest token. Under paged attention
// both also carry the slot of every fed token and the block tables.

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/pipeline/processing.hpp"
#include "velto-nimbrel-core/pipeline/step_cache.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto_nimbrel_core {

class DeviceMapper;
class Sequence;

// The key of a per-device tensor copy.
struct DeviceLocation {
    tensor::DeviceKind kind = tensor::DeviceKind::Cpu;
    std::size_t ordinal = 0;
    friend auto operator<=>(const DeviceLocation&, const DeviceLocation&) = default;
};
DeviceLocation location_of(const tensor::Device& device);

// One copy of a tensor per distinct device of the model.
using DeviceTensorMap = std::map<DeviceLocation, tensor::Tensor>;

// Flash-attention parameters; the builders give the empty value, with which
// attention takes its ordinary path over the padded batch.
struct FlashParams {
    DeviceTensorMap cumulative_query_lens;
    std::uint32_t max_query_len = 0;
    DeviceTensorMap cumulative_key_lens;
    std::uint32_t max_key_len = 0;
    // Used instead of the key lengths by sliding-window layers.
    std::optional<std::pair<DeviceTensorMap, std::uint32_t>> window_key_lens;
    bool causal = true;
};

struct PagedAttentionInputMetadata {
    std::optional<std::size_t> max_context_len;
    std::optional<std::size_t> max_full_context_len;        // completion
    std::optional<std::vector<std::size_t>> cached_prefix_lens;
    std::optional<std::vector<std::size_t>> new_token_counts;
    DeviceTensorMap slot_mappings;                           // i64
    std::optional<DeviceTensorMap> block_tables;             // u32 [rows, width]
    std::optional<DeviceTensorMap> context_lens;             // u32
    std::optional<DeviceTensorMap> full_block_tables;        // completion, u32 [n, width]
    std::optional<DeviceTensorMap> full_context_lens;        // completion, u32 [n]
    std::optional<DeviceTensorMap> cu_block_counts;          // completion, i32 [n + 1]
    std::optional<DeviceTensorMap> flat_block_ids;           // completion, i32
    std::optional<DeviceTensorMap> last_block_lens;          // completion, i32 [n]
    std::optional<DeviceTensorMap> decode_seq_indices;       // completion, i32 [n]
    std::optional<DeviceTensorMap> decode_chunk_indices;     // completion, i32 [n]
    std::optional<DeviceTensorMap> decode_output_offsets;    // completion, i32 [n + 1]
    std::optional<DeviceTensorMap> decode_chunk_size;        // completion, i32 [1]
    std::optional<DeviceTensorMap> cu_query_lens;            // cached prefixes, u32 [B + 1]
    std::optional<DeviceTensorMap> cu_key_lens;              // cached prefixes, u32 [B + 1]
    bool is_first_prompt_chunk = true;
};

// What either builder returns.
struct TokenBatchInputs {
    tensor::Tensor input_ids;  // [B, W] (prompt) or [B, 1] (completion)
    std::vector<std::size_t> seqlen_offsets;
    // Per row, the (start, length) span of positions whose logits are returned.
    std::vector<std::pair<std::size_t, std::size_t>> context_lens;
    std::vector<std::size_t> position_ids;
    std::optional<PagedAttentionInputMetadata> paged_attn_meta;
    FlashParams flash_meta;
};

// A builder's record with the batch rows' sequence indices (0..n-1).
struct IndexedInputs {
    TokenBatchInputs inputs;
    std::vector<std::size_t> sequence_indices;
};

// The inputs record of the normal, GGUF and GGML pipelines. The `full_`
// fields are present for X-LoRA models only.
struct TextModelInputs {
    tensor::Tensor input_ids;
    std::optional<tensor::Tensor> full_input_ids;
    std::vector<std::size_t> seqlen_offsets;
    std::optional<std::vector<std::size_t>> full_seqlen_offsets;
    std::vector<std::pair<std::size_t, std::size_t>> context_lens;
    std::vector<std::size_t> position_ids;
    std::optional<PagedAttentionInputMetadata> paged_attn_meta;
    FlashParams flash_meta;
    std::optional<FlashParams> full_flash_meta;
};

using LastNContextLen = std::optional<std::pair<std::size_t, std::size_t>>;

namespace pipeline {

// ---- builders (token element type std::uint32_t or std::int64_t)

// One prompt chunk of a batch starting at absolute position `chunk_offset`.
// Every sequence must feed the same number of uncached tokens (the
// schedulers bucket by it). Throws base::Error for a refused batch or a
// tensor failure; panics on a broken invariant of the caller.
template <typename T>
TokenBatchInputs get_prompt_inputs_chunked(std::size_t chunk_offset, const std::vector<std::span<const T>>& tokens,
                                           const std::vector<std::size_t>& sequence_ids, const tensor::Device& device,
                                           LastNContextLen last_n_context_len, bool return_raw_logits,
                                           PagedStepMetadata* paged_metadata, const DeviceMapper* mapper,
                                           const std::vector<std::size_t>* cached_prefix_lens);

// Each sequence's newest token (the last of its list).
template <typename T>
TokenBatchInputs make_completion_inputs(const std::vector<std::span<const T>>& tokens,
                                        const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                        PagedStepMetadata* paged_metadata, const DeviceMapper* mapper);

// ---- wrappers over the sequences

// The batch offset is the sequences' common prefill offset (a batch whose
// sequences start at different offsets is refused).
IndexedInputs get_prompt_inputs(const std::vector<std::span<const std::uint32_t>>& tokens,
                                const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                LastNContextLen last_n_context_len, bool return_raw_logits,
                                PagedStepMetadata* paged_metadata, const DeviceMapper* mapper);
IndexedInputs get_prompt_inputs_b(const std::vector<std::span<const std::int64_t>>& tokens,
                                  const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                  LastNContextLen last_n_context_len, bool return_raw_logits,
                                  PagedStepMetadata* paged_metadata, const DeviceMapper* mapper);
// A generation pass: the completion builder, or the prompt builder over
// whole lists when the model keeps no KV cache.
IndexedInputs make_text_inputs(const std::vector<std::span<const std::uint32_t>>& tokens,
                               const std::vector<Sequence*>& sequences, const tensor::Device& device, bool no_kv_cache,
                               LastNContextLen last_n_context_len, bool return_raw_logits,
                               PagedStepMetadata* paged_metadata, const DeviceMapper* mapper);
IndexedInputs get_completion_inputs_b(const std::vector<std::span<const std::int64_t>>& tokens,
                                      const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                      PagedStepMetadata* paged_metadata, const DeviceMapper* mapper);

// The tokens a sequence's next forward pass feeds: the prompt remainder after
// a prefix-cache hit, else its whole list.
std::span<const std::uint32_t> step_tokens(const Sequence& sequence);

// ---- shared helpers

// Each row padded on the right (0 / -1) to `width`, joined into one flat
// tensor on the processor. Panics on a row longer than `width`; throws
// base::Error for no rows.
tensor::Tensor make_padded_tensor_u32(std::vector<std::vector<std::uint32_t>> rows, std::size_t width);
tensor::Tensor make_padded_tensor_i64(std::vector<std::vector<std::int64_t>> rows, std::size_t width);

FlashParams new_keyed_map_with_value(bool causal);

// Placeholder paged metadata for model passes without a paged cache.
PagedAttentionInputMetadata make_dummy_device_tensors(const tensor::Device& device);

}  // namespace pipeline

// The inputs processor of the text pipelines; no state.
class TextInputsProcessor final : public InputsProcessor {
public:
    StepInputs build_step_inputs(StepInputsRequest request) const override;
    InputsProcessorKind kind() const override { return InputsProcessorKind::Text; }
};

}  // namespace velto_nimbrel_core
