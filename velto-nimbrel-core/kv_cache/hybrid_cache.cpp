#include "velto-nimbrel-core/kv_cache/hybrid_cache.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/tensor/indexing.hpp"

namespace velto_nimbrel_core::kv_cache {

namespace {
constexpr std::string_view kLogTarget = "velto_nimbrel_core::kv_cache::hybrid_cache";
}

using tensor::Tensor;

RecurrentStatePool::RecurrentStatePool(std::size_t conv_dim, std::size_t conv_width,
                                       std::vector<std::size_t> recurrent_state_shape, tensor::DType dtype,
                                       tensor::Device device)
    : seqlen_offsets(4, 0),
      free_slots{3, 2, 1, 0},
      recurrent_state_shape(std::move(recurrent_state_shape)),
      conv_dim(conv_dim),
      conv_width(conv_width),
      device(device),
      dtype(dtype) {
    conv_state = zero_conv(capacity);
    recurrent_state = zero_recurrent(capacity);
}

Tensor RecurrentStatePool::zero_conv(std::size_t rows) const {
    return tensor::zeros({rows, conv_dim, conv_width}, dtype, device);
}

Tensor RecurrentStatePool::zero_recurrent(std::size_t rows) const {
    std::vector<std::size_t> dims{rows};
    dims.insert(dims.end(), recurrent_state_shape.begin(), recurrent_state_shape.end());
    return tensor::zeros(tensor::Shape(dims), dtype, device);
}

std::optional<std::size_t> RecurrentStatePool::allocate_slot() {
    if (free_slots.empty()) {
        const std::size_t grown = 2 * capacity;
        Tensor conv, rec;
        try {
            conv = zero_conv(grown);
            tensor::slice_set(conv, conv_state, 0, 0);
            rec = zero_recurrent(grown);
            tensor::slice_set(rec, recurrent_state, 0, 0);
        } catch (const base::Error& e) {
            PV_ERROR("Failed to grow recurrent state pool: {}", e.what());
            return std::nullopt;
        }
        for (std::size_t s = grown; s > capacity; --s) free_slots.push_back(s - 1);
        seqlen_offsets.resize(grown, 0);
        conv_state = std::move(conv);
        recurrent_state = std::move(rec);
        capacity = grown;
        PV_INFO("Recurrent state pool grew to capacity {}", grown);
    }
    const std::size_t slot = free_slots.back();
    free_slots.pop_back();
    try {
        reset_slot(slot);
    } catch (const base::Error&) {
        PV_WARN("Failed to reset recurrent state slot {}, state may be stale", slot);
    }
    return slot;
}

void RecurrentStatePool::free_slot(std::size_t slot) {
    if (slot >= seqlen_offsets.size())
        base::panicf("recurrent state slot {} beyond the pool's {} slots", slot, seqlen_offsets.size());
    seqlen_offsets[slot] = 0;
    free_slots.push_back(slot);
}

void RecurrentStatePool::reset_slot(std::size_t slot) {
    tensor::slice_set(conv_state, zero_conv(1), 0, slot);
    tensor::slice_set(recurrent_state, zero_recurrent(1), 0, slot);
    seqlen_offsets.at(slot) = 0;
}

namespace {
void write_rows(const Tensor& state, const Tensor& indices, const Tensor& rows) {
    const std::vector<std::uint32_t> ids = indices.to_dtype(tensor::DType::U32).to_vec<std::uint32_t>();
    for (std::size_t k = 0; k < ids.size(); ++k) tensor::slice_set(state, rows.narrow(0, k, 1), 0, ids[k]);
}
}  // namespace

void RecurrentStatePool::write_conv_state_rows(const Tensor& indices, const Tensor& rows) {
    write_rows(conv_state, indices, rows);
}

void RecurrentStatePool::write_recurrent_state_rows(const Tensor& indices, const Tensor& rows) {
    write_rows(recurrent_state, indices, rows);
}

void RecurrentStatePool::reset() {
    Tensor conv = zero_conv(capacity);
    Tensor rec = zero_recurrent(capacity);
    conv_state = std::move(conv);
    recurrent_state = std::move(rec);
    std::fill(seqlen_offsets.begin(), seqlen_offsets.end(), 0);
    free_slots.clear();
    for (std::size_t s = capacity; s > 0; --s) free_slots.push_back(s - 1);
}

RecurrentSlotState RecurrentStatePool::snapshot(std::size_t slot) const {
    const Tensor ids = tensor::from_vector<std::uint32_t>({static_cast<std::uint32_t>(slot)}, {1}, device);
    return {tensor::index_select(conv_state, ids, 0), tensor::index_select(recurrent_state, ids, 0),
            seqlen_offsets.at(slot)};
}

void RecurrentStatePool::restore(std::size_t slot, const RecurrentSlotState& state) {
    const Tensor ids = tensor::from_vector<std::uint32_t>({static_cast<std::uint32_t>(slot)}, {1}, device);
    write_conv_state_rows(ids, state.conv_state.to_device(device));
    write_recurrent_state_rows(ids, state.recurrent_state.to_device(device));
    seqlen_offsets.at(slot) = state.seqlen_offset;
}

HybridCache::HybridCache(HybridCacheConfig cfg, tensor::DType dtype, tensor::Device device) : config(std::move(cfg)) {
    layers.reserve(config.layer_types.size());
    for (std::uint8_t type : config.layer_types) {
        if (type == 0)
            layers.emplace_back(KvCache::normal(config.max_seq_len));
        else
            layers.emplace_back(
                RecurrentStatePool(config.conv_dim, config.conv_width, config.recurrent_state_shape, dtype, device));
    }
}

std::optional<std::size_t> HybridCache::allocate_slot() {
    std::vector<RecurrentStatePool*> pools;
    for (auto& layer : layers)
        if (auto* pool = std::get_if<RecurrentStatePool>(&layer)) pools.push_back(pool);
    if (pools.empty()) return std::nullopt;
    std::optional<std::size_t> slot;
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const std::optional<std::size_t> got = pools[i]->allocate_slot();
        if (got && (!slot || *got == *slot)) {
            slot = got;
            continue;
        }
        if (got) {
            PV_WARN("Hybrid recurrent pool slot mismatch: expected {}, got {}. Rolling back allocation.", *slot, *got);
            pools[i]->free_slot(*got);
        }
        for (std::size_t j = 0; j < i; ++j) pools[j]->free_slot(*slot);
        return std::nullopt;
    }
    return slot;
}

void HybridCache::free_slot(std::size_t slot) {
    for (auto& layer : layers)
        if (auto* pool = std::get_if<RecurrentStatePool>(&layer)) pool->free_slot(slot);
}

std::vector<RecurrentSlotState> HybridCache::snapshot_slot_states(std::size_t slot) const {
    std::vector<RecurrentSlotState> out;
    for (const auto& layer : layers)
        if (const auto* pool = std::get_if<RecurrentStatePool>(&layer)) out.push_back(pool->snapshot(slot));
    return out;
}

void HybridCache::restore_slot_states(std::size_t slot, const std::vector<RecurrentSlotState>& states) {
    std::size_t next = 0;
    for (auto& layer : layers) {
        if (next == states.size()) return;
        if (auto* pool = std::get_if<RecurrentStatePool>(&layer)) pool->restore(slot, states[next++]);
    }
}

void HybridCache::set_len(std::size_t len) {
    for (auto& layer : layers)
        if (auto* kv = std::get_if<KvCache>(&layer)) kv->set_len(len);
}

std::size_t HybridCache::past_kv_len() const {
    for (const auto& layer : layers)
        if (const auto* kv = std::get_if<KvCache>(&layer)) {
            const auto kind = kv->kind();
            return kind == KvCache::Kind::Normal || kind == KvCache::Kind::Rotating ? kv->current_seq_len() : 0;
        }
    return 0;
}

void HybridCache::reset_layers() {
    for (auto& layer : layers) {
        if (auto* kv = std::get_if<KvCache>(&layer)) {
            kv->reset();
            continue;
        }
        try {
            std::get<RecurrentStatePool>(layer).reset();
        } catch (const base::Error&) {
            // the next layer is reset all the same
        }
    }
}

RecurrentStatePool* HybridCache::first_recurrent_pool() {
    for (auto& layer : layers)
        if (auto* pool = std::get_if<RecurrentStatePool>(&layer)) return pool;
    return nullptr;
}

RecurrentStateSnapshot HybridCache::snapshot_slot_state(std::size_t slot) const {
    RecurrentStateSnapshot out;
    for (RecurrentSlotState& s : snapshot_slot_states(slot))
        out.layers.push_back({std::move(s.conv_state), std::move(s.recurrent_state),
                              tensor::from_vector<std::int64_t>({static_cast<std::int64_t>(s.seqlen_offset)})});
    return out;
}

void HybridCache::restore_slot_state(std::size_t slot, const RecurrentStateSnapshot& snapshot) {
    std::vector<RecurrentSlotState> states;
    for (const auto& layer : snapshot.layers) {
        if (layer.size() != 3) base::fail("recurrent state snapshot layer holds {} tensors, expected 3", layer.size());
        states.push_back({layer[0], layer[1], static_cast<std::size_t>(layer[2].to_vec<std::int64_t>().at(0))});
    }
    restore_slot_states(slot, states);
}

std::optional<tensor::Device> HybridCache::first_recurrent_device() const {
    for (const auto& layer : layers)
        if (const auto* pool = std::get_if<RecurrentStatePool>(&layer)) return pool->device;
    return std::nullopt;
}

}  // namespace velto_nimbrel_core::kv_cache
