#include "velto-nimbrel-core/pipeline/inputs_processor.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/ops.hpp"
#include "velto-nimbrel-core/paged_attention/kv_cache_manager.hpp"
#include "velto-nimbrel-core/pipeline/device_mapper.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <algorithm>
#include <limits>

namespace velto_nimbrel_core {

DeviceLocation location_of(const tensor::Device& device) {
    return {device.kind(), device.is_cpu() ? 0 : device.ordinal()};
}

namespace pipeline {
namespace {

using tensor::Tensor;

// The sequence's block ids, copied under the manager's lock; none without an entry.
std::optional<std::vector<std::size_t>> copy_block_table(const PagedStepMetadata& paged, std::size_t seq_id) {
    auto manager = paged_attention::lock_manager(*paged.kv_cache_manager);
    const auto& tables = manager->block_tables();
    const auto it = tables.find(seq_id);
    if (it == tables.end()) return std::nullopt;
    return it->second.blocks;
}

std::int64_t slot_of(std::size_t block_id, std::size_t block_size, std::size_t offset) {
    std::size_t slot = 0;
    if (__builtin_mul_overflow(block_id, block_size, &slot) || __builtin_add_overflow(slot, offset, &slot))
        base::panic("Slot calculation overflowed");
    if (slot > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        base::panic("Slot value too large for target integer type");
    return static_cast<std::int64_t>(slot);
}

std::vector<std::uint32_t> narrow_u32(const std::vector<std::size_t>& values) {
    std::vector<std::uint32_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::uint32_t>(values[i]);
    return out;
}

std::vector<std::vector<std::uint32_t>> narrow_u32_rows(const std::vector<std::vector<std::size_t>>& rows) {
    std::vector<std::vector<std::uint32_t>> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(narrow_u32(r));
    return out;
}

template <typename Row>
std::size_t longest(const std::vector<Row>& rows) {
    std::size_t w = 0;
    for (const auto& r : rows) w = std::max(w, r.size());
    return w;
}

const DeviceMapper& require_mapper(const DeviceMapper* mapper) {
    if (mapper == nullptr) base::panic("paged attention inputs need the model's device mapper");
    return *mapper;
}

DeviceTensorMap copies_on(const Tensor& t, const std::vector<tensor::Device>& devices) {
    DeviceTensorMap map;
    for (const tensor::Device& d : devices) map[location_of(d)] = t.to_device(d);
    return map;
}

template <typename T>
Tensor u32_tensor(const std::vector<T>& values) {
    return tensor::from_vector(narrow_u32(std::vector<std::size_t>(values.begin(), values.end())));
}

// Running u32 sums (wrapping) starting at 0.
std::vector<std::uint32_t> running_sums(const std::vector<std::size_t>& values) {
    std::vector<std::uint32_t> out{0};
    std::uint32_t sum = 0;
    for (std::size_t v : values) out.push_back(sum += static_cast<std::uint32_t>(v));
    return out;
}

}  // namespace

template <typename T>
TokenBatchInputs get_prompt_inputs_chunked(std::size_t chunk_offset, const std::vector<std::span<const T>>& tokens,
                                           const std::vector<std::size_t>& sequence_ids, const tensor::Device& device,
                                           LastNContextLen last_n_context_len, bool return_raw_logits,
                                           PagedStepMetadata* paged, const DeviceMapper* mapper,
                                           const std::vector<std::size_t>* cached_prefix_lens) {
    if (tokens.empty()) base::panic("No sequences");
    if (return_raw_logits && last_n_context_len)
        base::fail("`return_raw_logits` is incompatible with `last_n_context_len`");
    if (paged && paged->block_size == 0) base::panic("block_size must not be 0");
    const std::size_t rows = std::min(tokens.size(), sequence_ids.size());
    if (cached_prefix_lens && cached_prefix_lens->size() < rows)
        base::panicf("cached-prefix counts for {} of {} sequences", cached_prefix_lens->size(), rows);
    auto cached_of = [&](std::size_t i) -> std::size_t {
        if (!cached_prefix_lens || i >= cached_prefix_lens->size()) return 0;
        const std::size_t c = (*cached_prefix_lens)[i];
        if (c > tokens[i].size())
            base::panicf("cached prefix of {} tokens exceeds the {} tokens of sequence {}", c, tokens[i].size(), i);
        return c;
    };

    std::size_t width = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::size_t c = cached_of(i);
        width = std::max(width, tokens[i].size() > c ? tokens[i].size() - c : 0);
    }
    // The logits span is taken at the end of the padded row, so a shorter row
    // would be sampled from padding: the schedulers batch one length only.
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t fed = tokens[i].size() - cached_of(i);
        if (fed != width)
            base::fail("Prompt batch must feed one length per sequence: sequence {} feeds {} tokens, the batch {}", i,
                       fed, width);
    }
    const bool cached = cached_prefix_lens &&
                        std::any_of(cached_prefix_lens->begin(), cached_prefix_lens->end(), [](std::size_t c) { return c != 0; });
    const std::size_t extra = last_n_context_len ? last_n_context_len->second : 0;

    TokenBatchInputs out;
    std::vector<Tensor> row_tensors;
    std::vector<std::size_t> cached_lens, new_counts;
    std::vector<std::vector<std::int64_t>> slot_lists;
    std::vector<std::vector<std::size_t>> block_tables, context_lists;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::span<const T> list = tokens[i];
        const std::size_t len = list.size();
        const std::size_t c = cached_of(i);
        const std::size_t n = len - c;
        out.seqlen_offsets.push_back(extra + chunk_offset + c);
        out.position_ids.push_back(chunk_offset + len);

        std::vector<T> row(list.begin() + static_cast<std::ptrdiff_t>(c), list.end());
        row.resize(width, T{0});
        if (return_raw_logits) {
            out.context_lens.emplace_back(0, width);
        } else {
            const std::size_t k = last_n_context_len ? last_n_context_len->first : 1;
            out.context_lens.emplace_back(width > k ? width - k : 0, k);
        }
        row_tensors.push_back(tensor::from_vector(row, {1, width}, device));
        if (cached) {
            cached_lens.push_back(c);
            new_counts.push_back(n);
        }
        if (!paged) continue;

        std::optional<std::vector<std::size_t>> table = copy_block_table(*paged, sequence_ids[i]);
        if (!table) {
            slot_lists.emplace_back(n, -1);
            continue;
        }
        std::vector<std::int64_t> slots;
        std::vector<std::size_t> context;
        slots.reserve(n);
        context.reserve(n);
        const std::size_t bs = paged->block_size;
        for (std::size_t p = chunk_offset + c; p < chunk_offset + len; ++p) {
            context.push_back(p);
            const std::size_t block = p / bs;
            if (block >= table->size())
                base::panicf("Block table is too small (prompt)! i={} block_size={} table_len={}", p, bs, table->size());
            slots.push_back(slot_of((*table)[block], bs, p % bs));
        }
        slot_lists.push_back(std::move(slots));
        context_lists.push_back(std::move(context));
        block_tables.push_back(std::move(*table));
    }
    out.input_ids = tensor::cat(row_tensors, 0);
    out.flash_meta = new_keyed_map_with_value(true);
    if (!paged) return out;

    const Tensor slot_tensor = make_padded_tensor_i64(slot_lists, longest(slot_lists));
    if (block_tables.empty()) base::panic("paged prompt batch without any block table");
    const std::size_t table_width = longest(block_tables);
    const Tensor table_tensor =
        make_padded_tensor_u32(narrow_u32_rows(block_tables), table_width).reshape({block_tables.size(), table_width});
    const std::size_t max_context = longest(context_lists);
    const Tensor context_tensor = make_padded_tensor_u32(narrow_u32_rows(context_lists), max_context);

    PagedAttentionInputMetadata meta;
    meta.max_context_len = max_context;
    const std::vector<tensor::Device> devices = require_mapper(mapper).unique_devices();
    meta.block_tables.emplace();
    meta.context_lens.emplace();
    for (const tensor::Device& d : devices) {
        const DeviceLocation loc = location_of(d);
        meta.slot_mappings[loc] = slot_tensor.to_device(d);
        (*meta.block_tables)[loc] = table_tensor.to_device(d);
        (*meta.context_lens)[loc] = context_tensor.to_device(d);
    }
    if (cached) {
        std::vector<std::size_t> key_lens;
        for (std::size_t i = 0; i < cached_lens.size() && i < new_counts.size(); ++i)
            key_lens.push_back(cached_lens[i] + new_counts[i]);
        const std::vector<tensor::Device> again = mapper->unique_devices();
        meta.cu_query_lens = copies_on(tensor::from_vector(running_sums(new_counts)), again);
        meta.cu_key_lens = copies_on(tensor::from_vector(running_sums(key_lens)), again);
        meta.cached_prefix_lens = std::move(cached_lens);
        meta.new_token_counts = std::move(new_counts);
    }
    meta.is_first_prompt_chunk = chunk_offset == 0;
    out.paged_attn_meta = std::move(meta);
    return out;
}

template <typename T>
TokenBatchInputs make_completion_inputs(const std::vector<std::span<const T>>& tokens,
                                        const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                        PagedStepMetadata* paged, const DeviceMapper* mapper) {
    if (paged && paged->block_size == 0) base::panic("block_size must not be 0");
    const std::size_t n = std::min(tokens.size(), sequences.size());
    TokenBatchInputs out;
    std::vector<Tensor> row_tensors;
    std::vector<std::vector<std::int64_t>> slot_lists;
    std::vector<std::vector<std::size_t>> full_tables, cut_tables;
    std::vector<std::size_t> full_lens, context_lens;
    for (std::size_t i = 0; i < n; ++i) {
        const Sequence& seq = *sequences[i];
        const std::span<const T> list = tokens[i];
        const std::size_t start_pos = list.empty() ? 0 : list.size() - 1;
        out.seqlen_offsets.push_back(start_pos);
        out.context_lens.emplace_back(0, 1);
        out.position_ids.push_back(seq.len());
        std::vector<T> fed(list.begin() + static_cast<std::ptrdiff_t>(start_pos), list.end());
        row_tensors.push_back(tensor::from_vector(fed, {1, fed.size()}, device));
        if (!paged) continue;

        std::optional<std::vector<std::size_t>> table = copy_block_table(*paged, seq.id());
        if (!table) base::panic("Sequence must have allocated blocks for completion");
        // Block k holds absolute positions k * block_size onwards, prefix-cached
        // blocks included, exactly as the prompt builder reads the table.
        const std::size_t bs = paged->block_size;
        const std::size_t block = start_pos / bs;
        if (block >= table->size())
            base::panicf("Block table is too small (completion)! start_pos={} block_size={} table_len={}", start_pos, bs,
                         table->size());
        slot_lists.push_back({slot_of((*table)[block], bs, start_pos % bs)});
        full_tables.push_back(*table);
        const std::size_t len = seq.len();
        full_lens.push_back(len);
        if (paged->sliding_window) {
            const std::size_t w = *paged->sliding_window;
            const std::size_t start_block = (len > w ? len - w : 0) / bs;
            if (start_block > table->size())
                base::panicf("sliding window starts at block {} beyond a table of {}", start_block, table->size());
            cut_tables.emplace_back(table->begin() + static_cast<std::ptrdiff_t>(start_block), table->end());
            context_lens.push_back(len - start_block * bs);
        } else {
            cut_tables.push_back(std::move(*table));
            context_lens.push_back(len);
        }
    }
    out.flash_meta = new_keyed_map_with_value(true);
    if (!paged) {
        out.input_ids = tensor::cat(row_tensors, 0);
        return out;
    }

    const std::size_t bs = paged->block_size;
    const Tensor slot_tensor = make_padded_tensor_i64(slot_lists, 1);
    if (cut_tables.empty()) base::panic("block_tables should not be empty when paged attention is enabled");
    const std::size_t width = longest(cut_tables);
    std::vector<std::int32_t> cu_block_counts{0}, flat_block_ids, last_block_lens;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < std::min(context_lens.size(), cut_tables.size()); ++i) {
        const std::vector<std::size_t>& cut = cut_tables[i];
        sum += static_cast<std::uint32_t>(cut.size());
        cu_block_counts.push_back(static_cast<std::int32_t>(sum));
        for (std::size_t id : cut) flat_block_ids.push_back(static_cast<std::int32_t>(id));
        if (cut.empty()) {
            last_block_lens.push_back(0);
            continue;
        }
        const std::size_t consumed = (cut.size() - 1) * bs;
        if (context_lens[i] < consumed)
            base::panicf("paged kv context len underflow: context_len={} consumed={}", context_lens[i], consumed);
        last_block_lens.push_back(static_cast<std::int32_t>(context_lens[i] - consumed));
    }
    const std::size_t rows = cut_tables.size();
    std::vector<std::int32_t> seq_indices(rows), chunk_indices(rows, 0), output_offsets(rows + 1);
    for (std::size_t i = 0; i < rows; ++i) seq_indices[i] = static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i <= rows; ++i) output_offsets[i] = static_cast<std::int32_t>(i);

    const Tensor table_tensor = make_padded_tensor_u32(narrow_u32_rows(cut_tables), width).reshape({rows, width});
    const Tensor context_tensor = tensor::from_vector(narrow_u32(context_lens));
    const std::size_t full_width = std::max<std::size_t>(longest(full_tables), 1);
    const Tensor full_table_tensor =
        make_padded_tensor_u32(narrow_u32_rows(full_tables), full_width).reshape({full_tables.size(), full_width});
    const Tensor full_len_tensor = tensor::from_vector(narrow_u32(full_lens));
    const Tensor cu_tensor = tensor::from_vector(cu_block_counts);
    const Tensor flat_tensor = tensor::from_vector(flat_block_ids);
    const Tensor last_tensor = tensor::from_vector(last_block_lens);
    const Tensor seq_idx_tensor = tensor::from_vector(seq_indices);
    const Tensor chunk_idx_tensor = tensor::from_vector(chunk_indices);
    const Tensor offsets_tensor = tensor::from_vector(output_offsets);
    const Tensor chunk_size_tensor = tensor::from_vector(std::vector<std::int32_t>{static_cast<std::int32_t>(bs)});

    PagedAttentionInputMetadata meta;
    meta.max_context_len = *std::max_element(context_lens.begin(), context_lens.end());
    meta.max_full_context_len = *std::max_element(full_lens.begin(), full_lens.end());
    meta.is_first_prompt_chunk = false;
    DeviceTensorMap block_tables, ctx, full_tables_map, full_ctx, cu, flat, last, seq_idx, chunk_idx, offsets, chunk_size;
    for (const tensor::Device& d : require_mapper(mapper).unique_devices()) {
        const DeviceLocation loc = location_of(d);
        meta.slot_mappings[loc] = slot_tensor.to_device(d);
        block_tables[loc] = table_tensor.to_device(d);
        ctx[loc] = context_tensor.to_device(d);
        full_tables_map[loc] = full_table_tensor.to_device(d);
        full_ctx[loc] = full_len_tensor.to_device(d);
        cu[loc] = cu_tensor.to_device(d);
        flat[loc] = flat_tensor.to_device(d);
        last[loc] = last_tensor.to_device(d);
        seq_idx[loc] = seq_idx_tensor.to_device(d);
        chunk_idx[loc] = chunk_idx_tensor.to_device(d);
        offsets[loc] = offsets_tensor.to_device(d);
        chunk_size[loc] = chunk_size_tensor.to_device(d);
    }
    meta.block_tables = std::move(block_tables);
    meta.context_lens = std::move(ctx);
    meta.full_block_tables = std::move(full_tables_map);
    meta.full_context_lens = std::move(full_ctx);
    meta.cu_block_counts = std::move(cu);
    meta.flat_block_ids = std::move(flat);
    meta.last_block_lens = std::move(last);
    meta.decode_seq_indices = std::move(seq_idx);
    meta.decode_chunk_indices = std::move(chunk_idx);
    meta.decode_output_offsets = std::move(offsets);
    meta.decode_chunk_size = std::move(chunk_size);
    out.paged_attn_meta = std::move(meta);
    out.input_ids = tensor::cat(row_tensors, 0);
    return out;
}

template TokenBatchInputs get_prompt_inputs_chunked<std::uint32_t>(
    std::size_t, const std::vector<std::span<const std::uint32_t>>&, const std::vector<std::size_t>&,
    const tensor::Device&, LastNContextLen, bool, PagedStepMetadata*, const DeviceMapper*,
    const std::vector<std::size_t>*);
template TokenBatchInputs get_prompt_inputs_chunked<std::int64_t>(
    std::size_t, const std::vector<std::span<const std::int64_t>>&, const std::vector<std::size_t>&,
    const tensor::Device&, LastNContextLen, bool, PagedStepMetadata*, const DeviceMapper*,
    const std::vector<std::size_t>*);
template TokenBatchInputs make_completion_inputs<std::uint32_t>(const std::vector<std::span<const std::uint32_t>>&,
                                                                const std::vector<Sequence*>&, const tensor::Device&,
                                                                PagedStepMetadata*, const DeviceMapper*);
template TokenBatchInputs make_completion_inputs<std::int64_t>(const std::vector<std::span<const std::int64_t>>&,
                                                               const std::vector<Sequence*>&, const tensor::Device&,
                                                               PagedStepMetadata*, const DeviceMapper*);

namespace {

template <typename T>
IndexedInputs prompt_inputs(const std::vector<std::span<const T>>& tokens, const std::vector<Sequence*>& sequences,
                            const tensor::Device& device, LastNContextLen last_n_context_len, bool return_raw_logits,
                            PagedStepMetadata* paged, const DeviceMapper* mapper) {
    if (sequences.empty()) base::panic("No sequences");
    // One offset per batch: the first sequence's stands for all of them.
    const std::size_t chunk_offset = sequences.front()->token_offset();
    std::vector<std::size_t> ids, cached;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        const Sequence& s = *sequences[i];
        if (s.token_offset() != chunk_offset)
            base::fail("Prompt batch must start at one offset: sequence {} starts at {}, the batch at {}", i,
                       s.token_offset(), chunk_offset);
        ids.push_back(s.id());
        cached.push_back(s.prefix_cache_len());
    }
    IndexedInputs out;
    out.inputs = get_prompt_inputs_chunked<T>(chunk_offset, tokens, ids, device, last_n_context_len, return_raw_logits,
                                              paged, mapper, paged ? &cached : nullptr);
    for (std::size_t i = 0; i < out.inputs.seqlen_offsets.size(); ++i) out.sequence_indices.push_back(i);
    return out;
}

template <typename T>
IndexedInputs completion_inputs(const std::vector<std::span<const T>>& tokens, const std::vector<Sequence*>& sequences,
                                const tensor::Device& device, PagedStepMetadata* paged, const DeviceMapper* mapper) {
    IndexedInputs out;
    out.inputs = make_completion_inputs<T>(tokens, sequences, device, paged, mapper);
    for (std::size_t i = 0; i < out.inputs.seqlen_offsets.size(); ++i) out.sequence_indices.push_back(i);
    return out;
}

}  // namespace

IndexedInputs get_prompt_inputs(const std::vector<std::span<const std::uint32_t>>& tokens,
                                const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                LastNContextLen last_n_context_len, bool return_raw_logits,
                                PagedStepMetadata* paged, const DeviceMapper* mapper) {
    return prompt_inputs(tokens, sequences, device, last_n_context_len, return_raw_logits, paged, mapper);
}

IndexedInputs get_prompt_inputs_b(const std::vector<std::span<const std::int64_t>>& tokens,
                                  const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                  LastNContextLen last_n_context_len, bool return_raw_logits,
                                  PagedStepMetadata* paged, const DeviceMapper* mapper) {
    return prompt_inputs(tokens, sequences, device, last_n_context_len, return_raw_logits, paged, mapper);
}

IndexedInputs make_text_inputs(const std::vector<std::span<const std::uint32_t>>& tokens,
                               const std::vector<Sequence*>& sequences, const tensor::Device& device, bool no_kv_cache,
                               LastNContextLen last_n_context_len, bool return_raw_logits,
                               PagedStepMetadata* paged, const DeviceMapper* mapper) {
    if (no_kv_cache)
        return get_prompt_inputs(tokens, sequences, device, last_n_context_len, return_raw_logits, paged, mapper);
    return completion_inputs(tokens, sequences, device, paged, mapper);
}

IndexedInputs get_completion_inputs_b(const std::vector<std::span<const std::int64_t>>& tokens,
                                      const std::vector<Sequence*>& sequences, const tensor::Device& device,
                                      PagedStepMetadata* paged, const DeviceMapper* mapper) {
    return completion_inputs(tokens, sequences, device, paged, mapper);
}

std::span<const std::uint32_t> step_tokens(const Sequence& sequence) { return sequence.tokens_for_caching(); }

namespace {
template <typename T>
Tensor padded(std::vector<std::vector<T>> rows, std::size_t width, T pad) {
    std::vector<Tensor> parts;
    parts.reserve(rows.size());
    for (auto& row : rows) {
        if (row.size() > width) base::panic("assertion failed: x_i.len() <= max_len");
        row.resize(width, pad);
        parts.push_back(tensor::from_vector(row));
    }
    return tensor::cat(parts, 0);
}
}  // namespace

Tensor make_padded_tensor_u32(std::vector<std::vector<std::uint32_t>> rows, std::size_t width) {
    return padded<std::uint32_t>(std::move(rows), width, 0);
}

Tensor make_padded_tensor_i64(std::vector<std::vector<std::int64_t>> rows, std::size_t width) {
    return padded<std::int64_t>(std::move(rows), width, -1);
}

FlashParams new_keyed_map_with_value(bool causal) {
    FlashParams p;
    p.causal = causal;
    return p;
}

PagedAttentionInputMetadata make_dummy_device_tensors(const tensor::Device& device) {
    PagedAttentionInputMetadata meta;
    meta.slot_mappings[location_of(device)] = tensor::from_vector(std::vector<float>{0.0f}, {1}, device);
    meta.is_first_prompt_chunk = true;
    return meta;
}

}  // namespace pipeline

StepInputs TextInputsProcessor::build_step_inputs(StepInputsRequest request) const {
    std::vector<Sequence*>& sequences = request.sequences;
    const bool is_prompt = request.is_prompt;
    const bool no_kv_cache = request.no_kv_cache;
    const tensor::Device& device = request.device;
    const LastNContextLen& last_n_context_len = request.last_n_context_len;
    const bool return_raw_logits = request.return_raw_logits;
    const DeviceMapper* mapper = request.mapper;
    PagedStepMetadata* paged = request.paged_metadata ? &*request.paged_metadata : nullptr;
    auto token_lists = [&sequences] {
        std::vector<std::span<const std::uint32_t>> lists;
        lists.reserve(sequences.size());
        for (const Sequence* s : sequences) lists.push_back(pipeline::step_tokens(*s));
        return lists;
    };
    TextModelInputs in;
    StepInputs out;
    if (!request.is_xlora) {
        IndexedInputs r =
            is_prompt ? pipeline::get_prompt_inputs(token_lists(), sequences, device, last_n_context_len,
                                                    return_raw_logits, paged, mapper)
                      : pipeline::make_text_inputs(token_lists(), sequences, device, no_kv_cache, last_n_context_len,
                                                   return_raw_logits, paged, mapper);
        in.input_ids = std::move(r.inputs.input_ids);
        in.seqlen_offsets = std::move(r.inputs.seqlen_offsets);
        in.context_lens = std::move(r.inputs.context_lens);
        in.position_ids = std::move(r.inputs.position_ids);
        in.paged_attn_meta = std::move(r.inputs.paged_attn_meta);
        in.flash_meta = std::move(r.inputs.flash_meta);
        out.sequence_indices = std::move(r.sequence_indices);
    } else {
        IndexedInputs full = pipeline::get_prompt_inputs(token_lists(), sequences, device, last_n_context_len,
                                                                   return_raw_logits, paged, mapper);
        in.full_input_ids = full.inputs.input_ids;
        in.full_seqlen_offsets = full.inputs.seqlen_offsets;
        in.full_flash_meta = full.inputs.flash_meta;
        in.position_ids = std::move(full.inputs.position_ids);
        out.sequence_indices = std::move(full.sequence_indices);
        if (is_prompt) {
            in.input_ids = std::move(full.inputs.input_ids);
            in.seqlen_offsets = std::move(full.inputs.seqlen_offsets);
            in.context_lens = std::move(full.inputs.context_lens);
            in.paged_attn_meta = std::move(full.inputs.paged_attn_meta);
            in.flash_meta = std::move(full.inputs.flash_meta);
        } else {
            IndexedInputs step = pipeline::make_text_inputs(
                token_lists(), sequences, device, no_kv_cache, last_n_context_len, return_raw_logits, paged, mapper);
            in.input_ids = std::move(step.inputs.input_ids);
            in.seqlen_offsets = std::move(step.inputs.seqlen_offsets);
            in.context_lens = std::move(step.inputs.context_lens);
            in.paged_attn_meta = std::move(step.inputs.paged_attn_meta);
            in.flash_meta = std::move(step.inputs.flash_meta);
        }
    }
    out.inputs = ErasedInputs::of(std::move(in));
    return out;
}

}  // namespace velto_nimbrel_core
