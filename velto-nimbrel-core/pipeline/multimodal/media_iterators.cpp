#include "velto-nimbrel-core/pipeline/multimodal/media_iterators.hpp"

#include "platform/base/error.hpp"

#include <string_view>

namespace velto_nimbrel_core::pipeline::multimodal {

std::optional<std::uint64_t> UncachedImageHashes::next() {
    while (buffer_.empty()) {
        if (seqs_.empty()) return std::nullopt;
        const Sequence& seq = *seqs_.front();
        seqs_.pop_front();
        const MultimodalInputs& mm = seq.multimodal();
        if (!mm.input_images) continue;
        const std::size_t cached = seq.prefix_cache_len();
        std::size_t skip = 0;
        if (cached > 0)
            for (const paged_attention::MediaCacheKey& span : mm.media_cache_keys)
                // Audio runs share the list; only image runs stand for images.
                if (std::string_view(span.key).starts_with("img:") && span.span_start + span.span_len <= cached)
                    ++skip;
        for (std::size_t i = skip; i < mm.image_hashes.size(); ++i) buffer_.push_back(mm.image_hashes[i]);
    }
    const std::uint64_t h = buffer_.front();
    buffer_.pop_front();
    return h;
}

std::optional<std::uint64_t> AudioHashes::next() {
    while (buffer_.empty()) {
        if (seqs_.empty()) return std::nullopt;
        const MultimodalInputs& mm = seqs_.front()->multimodal();
        seqs_.pop_front();
        if (!mm.input_audios) continue;
        buffer_.assign(mm.audio_hashes.begin(), mm.audio_hashes.end());
    }
    const std::uint64_t h = buffer_.front();
    buffer_.pop_front();
    return h;
}

std::optional<tensor::Tensor> UncachedImageCrops::next() {
    while (start_ >= end_) {
        if (indices_.empty()) return std::nullopt;
        const std::size_t i = indices_.front();
        indices_.pop_front();
        if (i + 1 >= offsets_->size())
            base::panicf("image index {} is outside the crop table of {} entries", i, offsets_->size());
        start_ = (*offsets_)[i];
        end_ = (*offsets_)[i + 1];
    }
    try {
        return pixels_.get(start_++);
    } catch (const base::Error&) {
        base::panic("called `Result::unwrap()` on an `Err` value");
    }
}

std::optional<std::uint32_t> RepeatInterleaveIndices::next() {
    while (left_ == 0) {
        if (next_ >= end_) return std::nullopt;
        const std::size_t i = next_++;
        if (i >= counts_->size()) base::panicf("repeat count {} is outside the {} counts", i, counts_->size());
        value_ = static_cast<std::uint32_t>(i);
        left_ = (*counts_)[i];
    }
    --left_;
    return value_;
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
