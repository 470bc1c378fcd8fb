#include "velto-nimbrel-core/paged_attention/encoder_cache.hpp"

#include "platform/base/error.hpp"

#include <fmt/format.h>

namespace velto_nimbrel_core::paged_attention {
namespace {

// Joins tensors of one dtype and equal trailing shape along the first axis.
tensor::Tensor concat_first_axis(const std::vector<tensor::Tensor>& parts) {
    if (parts.empty()) base::panic("Must have at least 1 element.");
    std::vector<std::size_t> dims = parts.front().dims();
    if (dims.empty()) base::fail("cannot concatenate rank-0 tensors");
    const std::vector<std::size_t> rest(dims.begin() + 1, dims.end());
    std::size_t rows = 0;
    std::vector<std::uint8_t> bytes;
    for (const auto& p : parts) {
        const std::vector<std::size_t> pd = p.dims();
        if (pd.empty() || std::vector<std::size_t>(pd.begin() + 1, pd.end()) != rest || p.dtype() != parts.front().dtype())
            base::fail("shape mismatch in cat, lhs: {}, rhs: {}", parts.front().shape().to_string(), p.shape().to_string());
        const tensor::Tensor c = p.contiguous();
        const auto* data = static_cast<const std::uint8_t*>(c.raw_data());
        bytes.insert(bytes.end(), data, data + c.elem_count() * tensor::dtype_size(c.dtype()));
        rows += pd[0];
    }
    dims[0] = rows;
    return tensor::from_bytes(bytes.data(), bytes.size(), parts.front().dtype(), tensor::Shape(dims));
}

tensor::Tensor stack_first_axis(const std::vector<tensor::Tensor>& parts) {
    std::vector<tensor::Tensor> rows;
    rows.reserve(parts.size());
    for (const auto& p : parts) rows.push_back(p.unsqueeze(0));
    return concat_first_axis(rows);
}

}  // namespace

EncoderCache::EncoderCache()
    : hits_(std::make_shared<std::atomic<std::uint64_t>>(0)), misses_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::optional<std::vector<tensor::Tensor>> EncoderCache::get(std::uint64_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) {
        misses_->fetch_add(1);
        return std::nullopt;
    }
    entries_.splice(entries_.end(), entries_, it->second);
    hits_->fetch_add(1);
    return it->second->second;
}

void EncoderCache::insert(std::uint64_t key, std::vector<tensor::Tensor> tensors) {
    if (auto it = index_.find(key); it != index_.end()) {
        entries_.erase(it->second);
        index_.erase(it);
    } else if (entries_.size() >= kCapacity) {
        index_.erase(entries_.front().first);
        entries_.pop_front();
    }
    entries_.emplace_back(key, std::move(tensors));
    index_[key] = std::prev(entries_.end());
}

std::vector<std::uint64_t> EncoderCache::keys() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

std::vector<tensor::Tensor> encode_images_cached(std::span<const std::uint64_t> keys,
                                                 const tensor::Tensor& pixel_values, std::mutex& cache_mutex,
                                                 EncoderCache& cache, const ImageEncoder& encoder) {
    if (keys.empty()) return encoder(pixel_values);
    std::vector<std::optional<std::vector<tensor::Tensor>>> slots(keys.size());
    std::vector<std::size_t> missing;
    {
        std::lock_guard lock(cache_mutex);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (auto hit = cache.get(keys[i]))
                slots[i] = std::move(*hit);
            else
                missing.push_back(i);
        }
    }
    if (!missing.empty()) {
        tensor::Tensor input = pixel_values;
        if (missing.size() != keys.size()) {
            std::vector<tensor::Tensor> parts;
            for (std::size_t i : missing) parts.push_back(pixel_values.narrow(0, i, 1));
            input = concat_first_axis(parts);
        }
        const std::vector<tensor::Tensor> outputs = encoder(input);
        std::lock_guard lock(cache_mutex);
        for (std::size_t k = 0; k < missing.size(); ++k) {
            std::vector<tensor::Tensor> value;
            for (const auto& out : outputs) value.push_back(out.get(k));
            cache.insert(keys[missing[k]], value);
            slots[missing[k]] = std::move(value);
        }
    }
    if (slots.empty()) base::panic("Must have at least 1 element.");
    if (!slots.front()) base::panic("all images should be resolved");
    const std::size_t outputs = slots.front()->size();
    std::vector<tensor::Tensor> assembled;
    for (std::size_t o = 0; o < outputs; ++o) {
        std::vector<tensor::Tensor> per_image;
        for (const auto& slot : slots) {
            if (!slot) base::panic("all images should be resolved");
            if (slot->size() <= o) base::panic("image encoding has fewer outputs than the first image");
            per_image.push_back((*slot)[o]);
        }
        assembled.push_back(stack_first_axis(per_image));
    }
    return assembled;
}

std::vector<MediaCacheKey> make_image_cache_keys(std::span<const std::pair<std::size_t, std::size_t>> spans,
                                                 std::span<const std::uint64_t> hashes, std::string_view prefix) {
    const std::size_t m = std::min(spans.size(), hashes.size());
    std::vector<MediaCacheKey> out;
    out.reserve(m);
    for (std::size_t i = 0; i < m; ++i)
        out.push_back(MediaCacheKey{fmt::format("{}:{}", prefix, hashes[i]), spans[i].first, spans[i].second});
    return out;
}

}  // namespace velto_nimbrel_core::paged_attention
