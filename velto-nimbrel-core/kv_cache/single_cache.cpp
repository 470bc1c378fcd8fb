#include "velto-nimbrel-core/kv_cache/single_cache.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/indexing.hpp"

#include <algorithm>

namespace velto_nimbrel_core::kv_cache {

using tensor::Tensor;

std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
    if (needed <= capacity) return capacity;
    const std::size_t shortfall = needed - capacity;
    return capacity + (shortfall + kCacheGrowth - 1) / kCacheGrowth * kCacheGrowth;
}

namespace {

// A zero buffer shaped like `src` with `extent` positions along `dim`.
Tensor zero_buffer(const Tensor& src, std::size_t dim, std::size_t extent) {
    std::vector<std::size_t> dims = src.dims();
    dims[dim] = extent;
    return tensor::zeros(tensor::Shape(dims), src.dtype(), src.device());
}

// The extent of `src` along `dim`, or the library's dimension-out-of-range error.
std::size_t positions(const Tensor& src, std::size_t dim) { return src.dim(static_cast<int>(dim)); }

}  // namespace

SingleCache::SingleCache(std::size_t dim, std::size_t max_seq_len)
    : dim(dim), capacity_seq_len(std::min(kCacheGrowth, max_seq_len)), max_seq_len(max_seq_len) {}

void SingleCache::append(const Tensor& src) {
    const std::size_t n = positions(src, dim);
    const int d = static_cast<int>(dim);
    const std::size_t needed = current_seq_len + n;
    std::size_t capacity = capacity_seq_len;
    Tensor buffer = data ? *data : zero_buffer(src, dim, capacity);
    if (needed > capacity) {
        // On the 512 grid; a capacity cut at the maximum is off it.
        const std::size_t raised = grown_capacity(0, needed);
        if (needed > max_seq_len)
            base::fail("kv-cache: requested capacity ({}) above max seq len ({})", raised, max_seq_len);
        // Every position up to the maximum stays usable.
        capacity = std::min(raised, max_seq_len);
        Tensor grown = zero_buffer(src, dim, capacity);
        if (data) tensor::slice_set(grown, *data, d, 0);
        buffer = std::move(grown);
    }
    tensor::slice_set(buffer, src, d, current_seq_len);
    data = std::move(buffer);
    capacity_seq_len = capacity;
    current_seq_len = needed;
}

std::optional<Tensor> SingleCache::current_data() const {
    if (!data) return std::nullopt;
    return data->narrow(static_cast<int>(dim), 0, current_seq_len);
}

void SingleCache::reset() {
    current_seq_len = 0;
    data.reset();
}

RotatingCache::RotatingCache(std::size_t dim, std::size_t window)
    : dim(dim), max_seq_len(window), capacity_seq_len(std::min(window, kCacheGrowth)) {}

Tensor RotatingCache::append(const Tensor& src) {
    const std::size_t n = positions(src, dim);
    const int d = static_cast<int>(dim);
    const std::size_t window = max_seq_len;
    const std::size_t retained = std::min(current_seq_len, window);
    std::size_t capacity = capacity_seq_len;
    Tensor buffer = data ? *data : zero_buffer(src, dim, capacity);

    // Everything attention sees in a multi-token step that overflows the window.
    std::optional<Tensor> full;
    if (n >= 2 && retained + n > window)
        full = retained == 0 ? src : tensor::cat({buffer.narrow(d, 0, retained).contiguous(), src.contiguous()}, d);

    const std::size_t keep = n >= window ? 0 : std::min(window - n, retained);
    const std::size_t kept_from = retained - keep;
    if (current_seq_len + n > capacity) {
        // A new buffer: the kept positions go straight to its front.
        capacity = std::min(window, grown_capacity(capacity, current_seq_len + n));
        Tensor grown = zero_buffer(src, dim, capacity);
        if (keep > 0) tensor::slice_set(grown, buffer.narrow(d, kept_from, keep), d, 0);
        buffer = std::move(grown);
    } else if (keep > 0 && kept_from > 0) {
        // A shift towards the front, through storage the buffer does not share.
        tensor::slice_set(buffer, buffer.narrow(d, kept_from, keep).copy(), d, 0);
    }
    if (n >= window)
        tensor::slice_set(buffer, src.narrow(d, n - window, window), d, 0);
    else
        tensor::slice_set(buffer, src, d, keep);

    const std::size_t total = current_seq_len + n;
    Tensor result = full ? *full : total >= window ? buffer : buffer.narrow(d, 0, total);
    data = std::move(buffer);
    capacity_seq_len = capacity;
    current_seq_len = total;
    last_result = result;
    return result;
}

void RotatingCache::check_set_len(std::size_t len) const {
    if (len < current_seq_len && current_seq_len > max_seq_len)
        base::fail(
            "Sliding KV cache cannot roll back after truncation (current_seq_len {} > max_seq_len {}, requested len {})",
            current_seq_len, max_seq_len, len);
}

std::optional<Tensor> RotatingCache::current_data() const {
    if (!data) return std::nullopt;
    if (current_seq_len >= max_seq_len) return *data;
    return data->narrow(static_cast<int>(dim), 0, current_seq_len);
}

void RotatingCache::reset() {
    current_seq_len = 0;
    data.reset();
    last_result.reset();
}

}  // namespace velto_nimbrel_core::kv_cache
