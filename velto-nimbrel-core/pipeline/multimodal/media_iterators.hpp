#pragma once
// Step-wide lists the vision inputs processors and models hand on, made one
// item at a time: the image hashes not covered by a sequence's cached prefix,
// the audio hashes, the crops of chosen images, and repeat-interleave
// indices. Each `next()` answers the next item or nothing at the end (and
// nothing ever after).
//
//     std::vector<std::uint64_t> keys = uncached_image_hashes(seqs);

#include "platform/tensor/tensor.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace velto_nimbrel_core::pipeline::multimodal {

// The hashes of each sequence's images, in step and image order, less the
// leading ones whose placeholder runs lie wholly inside the prefix-cached
// tokens. Sequences without an image list give nothing.
class UncachedImageHashes {
public:
    explicit UncachedImageHashes(const std::vector<Sequence*>& seqs) : seqs_(seqs.begin(), seqs.end()) {}
    std::optional<std::uint64_t> next();

private:
    std::deque<Sequence*> seqs_;
    std::deque<std::uint64_t> buffer_;
};

// The audio hashes of every sequence with an audio list, cached prefix or not.
class AudioHashes {
public:
    explicit AudioHashes(const std::vector<Sequence*>& seqs) : seqs_(seqs.begin(), seqs.end()) {}
    std::optional<std::uint64_t> next();

private:
    std::deque<Sequence*> seqs_;
    std::deque<std::uint64_t> buffer_;
};

// The crops of the given images, in index order: image j owns the positions
// offsets[j] .. offsets[j + 1] - 1 of the pixel values' first axis. An index
// without both table entries is a broken invariant (panic).
class UncachedImageCrops {
public:
    UncachedImageCrops(std::vector<std::size_t> indices, std::shared_ptr<const std::vector<std::size_t>> offsets,
                       tensor::Tensor pixel_values)
        : indices_(indices.begin(), indices.end()), offsets_(std::move(offsets)), pixels_(std::move(pixel_values)) {}
    std::optional<tensor::Tensor> next();

private:
    std::deque<std::size_t> indices_;
    std::shared_ptr<const std::vector<std::size_t>> offsets_;
    tensor::Tensor pixels_;
    std::size_t start_ = 0, end_ = 0;
};

// Each position i of [begin, end) repeated counts[i] times.
class RepeatInterleaveIndices {
public:
    RepeatInterleaveIndices(std::shared_ptr<const std::vector<std::uint32_t>> counts, std::size_t begin,
                            std::size_t end)
        : counts_(std::move(counts)), next_(begin), end_(end) {}
    std::optional<std::uint32_t> next();

private:
    std::shared_ptr<const std::vector<std::uint32_t>> counts_;
    std::size_t next_ = 0, end_ = 0;
    std::uint32_t value_ = 0, left_ = 0;
};

// Every item of an iterator, in order.
template <class Iterator>
auto collect(Iterator it) {
    std::vector<typename decltype(it.next())::value_type> out;
    while (auto item = it.next()) out.push_back(std::move(*item));
    return out;
}

inline std::vector<std::uint64_t> uncached_image_hashes(const std::vector<Sequence*>& seqs) {
    return collect(UncachedImageHashes(seqs));
}
inline std::vector<std::uint64_t> audio_hashes(const std::vector<Sequence*>& seqs) {
    return collect(AudioHashes(seqs));
}

}  // namespace velto_nimbrel_core::pipeline::multimodal
