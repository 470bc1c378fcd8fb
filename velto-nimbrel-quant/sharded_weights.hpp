#pragma once
// The weight reader every layer constructor reads through: a name prefix
// over a shared backend (memory-mapped safetensors files, or any provider),
// with shape checks, dtype conversion and tensor-parallel shard selection.
//
//   ShardedWeights vb = safetensors_mmap_load_b(paths, DType::BF16, Device::cpu());
//   ShardedWeights attn = vb.push_prefix("model").push_prefix("layers").push_prefix_index(3)
//                           .push_prefix("self_attn");
//   Tensor w = attn.push_prefix("q_proj").get_sharded_2d(out, in, "weight", ShardSpec{}, vb.dtype());
//   Tensor part = attn.get_sharded_2d(out, in, "o_proj.weight", ShardSpec::Split{1, rank, world}, vb.dtype());

#include "velto-nimbrel-quant/utils/pattern.hpp"
#include "platform/tensor/safetensors.hpp"
#include "platform/tensor/tensor.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velto_nimbrel_quant {

// Which part of a stored tensor a read returns. The default is the whole tensor.
struct ShardSpec {
    // The `rank`-th of `world_size` equal parts along `dim`.
    struct Split {
        std::size_t dim = 0;
        std::size_t rank = 0;
        std::size_t world_size = 1;
    };
    // Indices [start, start + len) along `dim`.
    struct Range {
        std::size_t dim = 0;
        std::size_t start = 0;
        std::size_t len = 0;
    };
    std::variant<Split, Range> value = Split{};

    ShardSpec() = default;
    ShardSpec(Split s) : value(s) {}
    ShardSpec(Range r) : value(r) {}
    // A Split of world size 1 (whatever its dim and rank).
    bool is_whole() const;
};

// The part of a loaded tensor `spec` selects (a narrowed view).
tensor::Tensor slice_for_shard(const tensor::Tensor& t, const ShardSpec& spec);

// A source of named tensors other than mapped files (tensors read into
// memory, trainable variables).
class WeightProvider {
public:
    virtual ~WeightProvider() = default;
    // The tensor of `name`, checked against `shape`, in `dtype` on `device`.
    // `init` is the value a provider that creates missing entries fills them with.
    virtual tensor::Tensor get(const tensor::Shape& shape, std::string_view name, double init, tensor::DType dtype,
                               const tensor::Device& device) const = 0;
    virtual tensor::Tensor get_unchecked(std::string_view name, tensor::DType dtype,
                                         const tensor::Device& device) const = 0;
    virtual bool contains_tensor(std::string_view name) const = 0;
};

// An in-memory map of tensors as a provider.
class TensorMapProvider final : public WeightProvider {
public:
    explicit TensorMapProvider(std::map<std::string, tensor::Tensor, std::less<>> tensors)
        : tensors_(std::move(tensors)) {}
    tensor::Tensor get(const tensor::Shape& shape, std::string_view name, double init, tensor::DType dtype,
                       const tensor::Device& device) const override;
    tensor::Tensor get_unchecked(std::string_view name, tensor::DType dtype,
                                 const tensor::Device& device) const override;
    bool contains_tensor(std::string_view name) const override;

private:
    std::map<std::string, tensor::Tensor, std::less<>> tensors_;
};

// Memory-mapped safetensors files. A name held by several files resolves to
// the last of them.
class MappedWeightFiles {
public:
    explicit MappedWeightFiles(const std::vector<std::filesystem::path>& paths);
    // The stored view of `name`, or "cannot find tensor <name>".
    tensor::SafetensorsView get(std::string_view name) const;
    bool contains(std::string_view name) const;
    // Every (name, view), file by file.
    std::vector<std::pair<std::string, tensor::SafetensorsView>> tensors() const;
    // `get`, then `convert_view`.
    tensor::Tensor get_converted(std::string_view name, const tensor::Device& device,
                                 std::optional<tensor::DType> dtype) const;

private:
    std::shared_ptr<const tensor::MmapedSafetensors> files_;
};

// A stored tensor as a tensor of its own (a copy) on `device`: F16, BF16 and
// F32 are converted to `dtype` where asked, U16 widened to U32, other types
// kept; types without a counterpart fail with "unsupported safetensor dtype <T>".
tensor::Tensor convert_view(const tensor::SafetensorsView& view, const tensor::Device& device,
                            std::optional<tensor::DType> dtype);

// The backend behind all handles of one weight set; read-only once built.
class WeightBackend {
public:
    virtual ~WeightBackend() = default;
    virtual bool contains_tensor(std::string_view name) const = 0;
    virtual tensor::Tensor get_unchecked(std::string_view name, tensor::DType dtype,
                                         const tensor::Device& device) const = 0;
    virtual tensor::Tensor get_sharded(tensor::Shape shape, std::string_view name, const ShardSpec& spec,
                                       tensor::DType dtype, const tensor::Device& device) const = 0;
    // The type `name` is stored in, where the backend knows it without reading the tensor.
    virtual std::optional<tensor::DType> stored_dtype(std::string_view) const { return std::nullopt; }
};

using NamePredicate = std::function<bool(std::string)>;

class ShardedWeights {
public:
    // Over a provider.
    ShardedWeights(std::unique_ptr<WeightProvider> provider, tensor::DType dtype, const tensor::Device& device);
    ShardedWeights(std::shared_ptr<const WeightBackend> backend, tensor::DType dtype, const tensor::Device& device);

    ShardedWeights clone() const { return *this; }
    // The same names and backend, tensors placed on `device`.
    ShardedWeights set_device(const tensor::Device& device) const;
    ShardedWeights on_cpu() const { return set_device(tensor::Device::cpu()); }
    ShardedWeights push_prefix(std::string_view component) const;
    ShardedWeights push_prefix_index(std::size_t index) const;

    const std::vector<std::string>& prefix() const { return prefix_; }
    // The components and `name` joined with "." (`name` alone for an empty prefix).
    std::string full_name(std::string_view name) const;
    tensor::DType dtype() const { return dtype_; }
    const tensor::Device& device() const { return source_->device; }
    const WeightBackend& backend() const { return *source_->backend; }

    bool contains_tensor(std::string_view name) const;
    // The stored type of `name` when the backend knows it (mapped files do).
    std::optional<tensor::DType> stored_dtype(std::string_view name) const;
    tensor::Tensor get_unchecked_dtype(std::string_view name, tensor::DType dtype) const;
    tensor::Tensor get_sharded_0d(std::string_view name, const ShardSpec& spec, tensor::DType dtype) const;
    tensor::Tensor get_sharded_1d(std::size_t d0, std::string_view name, const ShardSpec& spec, tensor::DType dtype) const;
    tensor::Tensor get_sharded_2d(std::size_t d0, std::size_t d1, std::string_view name, const ShardSpec& spec,
                                  tensor::DType dtype) const;
    tensor::Tensor get_sharded_3d(std::size_t d0, std::size_t d1, std::size_t d2, std::string_view name,
                                  const ShardSpec& spec, tensor::DType dtype) const;
    tensor::Tensor get_sharded_4d(std::size_t d0, std::size_t d1, std::size_t d2, std::size_t d3,
                                  std::string_view name, const ShardSpec& spec, tensor::DType dtype) const;
    tensor::Tensor get_sharded(const tensor::Shape& shape, std::string_view name, const ShardSpec& spec,
                               tensor::DType dtype) const;

private:
    struct Source {
        std::shared_ptr<const WeightBackend> backend;
        tensor::DType dtype;
        tensor::Device device;
    };
    std::vector<std::string> prefix_;
    std::shared_ptr<const Source> source_;
    tensor::DType dtype_;
};

// A handle over memory-mapped safetensors files: a name is readable when no
// filter finds a match in it and `predicate` accepts it. A file that cannot
// be opened fails naming its path.
ShardedWeights safetensors_mmap_load_b(const std::vector<std::filesystem::path>& paths, tensor::DType dtype,
                                       const tensor::Device& device, NamePredicate predicate = {},
                                       std::optional<std::vector<Pattern>> filters = std::nullopt);
// One file's tensors, for loaders that read them one by one.
MappedWeightFiles safetensors_mmap_load(const std::filesystem::path& path);

}  // namespace velto_nimbrel_quant
