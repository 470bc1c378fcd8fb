#include "velto-nimbrel-quant/sharded_weights.hpp"

#include "platform/base/error.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/storage.hpp"
#include "platform/runtime/parallel.hpp"

#include <algorithm>

#include <cstring>

namespace velto_nimbrel_quant {

using tensor::DType;
using tensor::Device;
using tensor::SafetensorsView;
using tensor::Shape;
using tensor::Tensor;

bool ShardSpec::is_whole() const {
    const auto* s = std::get_if<Split>(&value);
    return s != nullptr && s->world_size == 1;
}

namespace {

[[noreturn]] void dim_out_of_range(std::size_t dim, const Shape& shape) {
    base::fail("dimension {} out of range for shape {} in dim", dim, shape.to_string());
}

[[noreturn]] void bad_shard_dim() { base::fail("Got sharded on dimensions != 0 or 1 or 2"); }

bool is_placeholder(DType d) {
    return d == DType::F4 || d == DType::F6E2M3 || d == DType::F6E3M2 || d == DType::F8E8M0;
}

[[noreturn]] void not_found(std::string_view name) { base::fail("cannot find tensor {}", name); }

[[noreturn]] void unsupported_stored(std::string_view stored) { base::fail("unsupported safetensor dtype {}", stored); }

struct Part {
    std::size_t dim, start, len;
};

// The part a Split selects of an axis of `shape`; checks the axis and the division.
Part split_part(const ShardSpec::Split& s, const Shape& shape) {
    if (s.dim >= shape.rank()) dim_out_of_range(s.dim, shape);
    const std::size_t extent = shape[s.dim];
    if (s.world_size == 0 || extent % s.world_size != 0)
        base::fail("Cannot divide tensor of shape {} equally along dim {} into {}", shape.to_string(), s.dim,
                   s.world_size);
    const std::size_t size = extent / s.world_size;
    return {s.dim, s.rank * size, size};
}

Part spec_part(const ShardSpec& spec, const Shape& shape) {
    if (const auto* s = std::get_if<ShardSpec::Split>(&spec.value)) return split_part(*s, shape);
    const auto& r = std::get<ShardSpec::Range>(spec.value);
    return {r.dim, r.start, r.len};
}

// The stored bytes as a tensor of `dtype`: read in place when aligned (a
// view of the mapping), else copied into an aligned buffer.
Tensor view_as(const SafetensorsView& v, DType dtype, const Shape& shape) {
    const std::size_t align = std::max<std::size_t>(1, tensor::dtype_size(dtype));
    if (reinterpret_cast<std::uintptr_t>(v.data) % align == 0)
        return Tensor(tensor::Storage::borrow(dtype, v.data, v.bytes, v.mapping), tensor::Layout(shape));
    return tensor::from_bytes(v.data, v.bytes, dtype, shape);
}

// A contiguous tensor's bytes copied into a buffer of its own, in slices over
// the process-wide pool: the mapped pages are read in on every thread.
Tensor parallel_copy(const Tensor& t) {
    if (!t.is_contiguous() || tensor::dtype_size(t.dtype()) == 0) return t.copy();
    const std::size_t bytes = t.elem_count() * tensor::dtype_size(t.dtype());
    auto storage = tensor::Storage::allocate(t.dtype(), t.elem_count());
    const std::byte* src = static_cast<const std::byte*>(t.raw_data());
    std::byte* dst = storage->mutable_data();
    constexpr std::size_t kSlice = std::size_t{1} << 20;
    runtime::parallel_pool().for_ranges((bytes + kSlice - 1) / kSlice, 1, [&](std::size_t b, std::size_t e) {
        const std::size_t from = b * kSlice, to = std::min(bytes, e * kSlice);
        std::memcpy(dst + from, src + from, to - from);
    });
    return Tensor(std::move(storage), tensor::Layout(t.shape()));
}

Tensor owned_on(const Tensor& t, const Device& device) {
    const Tensor c = t.storage().writable() ? t : parallel_copy(t);
    return device.is_cpu() ? c : c.to_device(device);
}

Tensor widen_u16(const SafetensorsView& v, const Shape& shape, const Device& device) {
    const std::size_t n = v.bytes / 2;
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t x;
        std::memcpy(&x, v.data + 2 * i, 2);
        out[i] = x;
    }
    return tensor::from_vector(out, shape, device);
}

Tensor convert_view_owned(const SafetensorsView& v, const Device& device, std::optional<DType> dtype) {
    const tensor::SafetensorsEntry& e = *v.entry;
    const std::string& stored = e.stored_dtype;
    tensor::require_available(device);
    if (stored == "U16") return widen_u16(v, e.shape, device);
    if (!e.supported) unsupported_stored(stored);
    const DType st = e.dtype;
    switch (st) {
    case DType::F4:
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F8E8M0: return tensor::from_bytes(v.data, v.bytes, st, e.shape, device);
    case DType::F16:
    case DType::BF16: {
        const DType want = dtype.value_or(st);
        if (want != DType::F16 && want != DType::BF16 && want != DType::F32) unsupported_stored(stored);
        const Tensor t = view_as(v, st, e.shape);
        return owned_on(want == st ? t : t.to_dtype(want), device);
    }
    case DType::F32: {
        const Tensor t = view_as(v, st, e.shape);
        if (dtype == DType::BF16 || dtype == DType::F16) return owned_on(t.to_dtype(*dtype), device);
        return owned_on(t, device);
    }
    default: return owned_on(view_as(v, st, e.shape), device);
    }
}

}  // namespace

Tensor convert_view(const SafetensorsView& v, const Device& device, std::optional<DType> dtype) {
    // The result owns its bytes: the mapped pages need not stay resident.
    Tensor out = convert_view_owned(v, device, dtype);
    tensor::release_resident_pages(v);
    return out;
}

Tensor slice_for_shard(const Tensor& t, const ShardSpec& spec) {
    const Part p = spec_part(spec, t.shape());
    if (p.dim > 2) bad_shard_dim();
    return t.narrow(static_cast<int>(p.dim), p.start, p.len);
}

// Providers.

Tensor TensorMapProvider::get(const Shape& shape, std::string_view name, double, DType dtype,
                              const Device& device) const {
    Tensor t = get_unchecked(name, dtype, device);
    if (t.shape() != shape)
        base::fail("shape mismatch for {}, expected: {}, got: {}", name, shape.to_string(), t.shape().to_string());
    return t;
}

Tensor TensorMapProvider::get_unchecked(std::string_view name, DType dtype, const Device& device) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) not_found(name);
    return it->second.to_device(device).to_dtype(dtype);
}

bool TensorMapProvider::contains_tensor(std::string_view name) const { return tensors_.find(name) != tensors_.end(); }

// Mapped files.

MappedWeightFiles::MappedWeightFiles(const std::vector<std::filesystem::path>& paths)
    : files_(std::make_shared<const tensor::MmapedSafetensors>(paths)) {}

SafetensorsView MappedWeightFiles::get(std::string_view name) const { return files_->view(name); }

bool MappedWeightFiles::contains(std::string_view name) const { return files_->contains(name); }

std::vector<std::pair<std::string, SafetensorsView>> MappedWeightFiles::tensors() const {
    std::vector<std::pair<std::string, SafetensorsView>> out;
    for (std::string& n : files_->names()) {
        SafetensorsView v = files_->view(n);
        out.emplace_back(std::move(n), v);
    }
    return out;
}

Tensor MappedWeightFiles::get_converted(std::string_view name, const Device& device, std::optional<DType> dtype) const {
    return convert_view(get(name), device, dtype);
}

namespace {

class MappedBackend final : public WeightBackend {
public:
    MappedBackend(MappedWeightFiles files, NamePredicate predicate, std::optional<std::vector<Pattern>> filters)
        : files_(std::move(files)), predicate_(std::move(predicate)), filters_(std::move(filters)) {}

    bool contains_tensor(std::string_view name) const override { return visible(name) && files_.contains(name); }

    std::optional<DType> stored_dtype(std::string_view name) const override {
        if (!contains_tensor(name)) return std::nullopt;
        const tensor::SafetensorsEntry& e = *files_.get(name).entry;
        if (!e.supported || e.stored_dtype == "U16") return std::nullopt;
        return e.dtype;
    }

    Tensor get_unchecked(std::string_view name, DType dtype, const Device& device) const override {
        gate(name);
        return read_whole(name, dtype, device);
    }

    Tensor get_sharded(Shape shape, std::string_view name, const ShardSpec& spec, DType dtype,
                       const Device& device) const override {
        gate(name);
        if (spec.is_whole()) {
            Tensor t = read_whole(name, dtype, device);
            if (t.shape() != shape)
                base::fail("shape mismatch for {}, expected: {}, got: {}", name, shape.to_string(),
                           t.shape().to_string());
            return t;
        }
        return read_part(name, spec, dtype, device);
    }

private:
    bool visible(std::string_view name) const {
        if (filters_)
            for (const Pattern& f : *filters_)
                if (f.search(name)) return false;
        return !predicate_ || predicate_(std::string(name));
    }
    void gate(std::string_view name) const {
        if (!visible(name)) not_found(name);
    }

    // Whole reads give the asked dtype as part reads do (the packed
    // placeholder types stay as stored). Half and single precision convert
    // in the pass that copies out of the mapping.
    Tensor read_whole(std::string_view name, DType dtype, const Device& device) const {
        const bool float_family = dtype == DType::F16 || dtype == DType::BF16 || dtype == DType::F32;
        Tensor t = files_.get_converted(name, device, float_family ? std::optional(dtype) : std::nullopt);
        if (t.dtype() == dtype || is_placeholder(t.dtype())) return t;
        return t.to_dtype(dtype);
    }

    // Only the selected bytes are copied out of the mapping.
    Tensor read_part(std::string_view name, const ShardSpec& spec, DType dtype, const Device& device) const {
        const SafetensorsView v = files_.get(name);
        const tensor::SafetensorsEntry& e = *v.entry;
        const Shape& stored = e.shape;
        const Part p = spec_part(spec, stored);
        if (p.dim > 2) bad_shard_dim();
        const std::size_t stop = p.start + p.len;
        if (p.dim >= stored.rank() || stop > stored[p.dim] || stop < p.start)
            base::fail("Cannot slice tensor {} ({} along dim {} with {}..{}", name, stored.to_string(), p.dim, p.start,
                       stop);
        if (!e.supported || e.stored_dtype == "U16") unsupported_stored(e.stored_dtype);
        std::size_t outer = 1;
        for (std::size_t d = 0; d < p.dim; ++d) outer *= stored[d];
        std::size_t inner_elems = 1;
        for (std::size_t d = p.dim + 1; d < stored.rank(); ++d) inner_elems *= stored[d];
        const std::size_t bits = tensor::dtype_bits(e.dtype);
        if ((inner_elems * bits) % 8 != 0) unsupported_stored(e.stored_dtype);
        const std::size_t inner = inner_elems * bits / 8;
        const std::size_t axis = stored[p.dim];
        std::vector<std::byte> buf(outer * p.len * inner);
        for (std::size_t o = 0; o < outer; ++o)
            std::memcpy(buf.data() + o * p.len * inner, v.data + (o * axis + p.start) * inner, p.len * inner);
        std::vector<std::size_t> dims = stored.dims();
        dims[p.dim] = p.len;
        tensor::require_available(device);
        const Tensor t = tensor::from_bytes(buf.data(), buf.size(), e.dtype, Shape(std::move(dims)), device);
        return t.to_dtype(dtype);
    }

    MappedWeightFiles files_;
    NamePredicate predicate_;
    std::optional<std::vector<Pattern>> filters_;
};

class WrappedBackend final : public WeightBackend {
public:
    explicit WrappedBackend(std::unique_ptr<WeightProvider> p) : provider_(std::move(p)) {}
    bool contains_tensor(std::string_view name) const override { return provider_->contains_tensor(name); }
    Tensor get_unchecked(std::string_view name, DType dtype, const Device& device) const override {
        return provider_->get_unchecked(name, dtype, device);
    }
    Tensor get_sharded(Shape shape, std::string_view name, const ShardSpec& spec, DType dtype,
                       const Device& device) const override {
        Tensor t = provider_->get(shape, name, 0.0, dtype, device);
        if (spec.is_whole()) return t;
        return slice_for_shard(t, spec).contiguous();
    }

private:
    std::unique_ptr<WeightProvider> provider_;
};

}  // namespace

ShardedWeights::ShardedWeights(std::unique_ptr<WeightProvider> provider, DType dtype, const Device& device)
    : ShardedWeights(std::make_shared<const WrappedBackend>(std::move(provider)), dtype, device) {}

ShardedWeights::ShardedWeights(std::shared_ptr<const WeightBackend> backend, DType dtype, const Device& device)
    : source_(std::make_shared<const Source>(Source{std::move(backend), dtype, device})), dtype_(dtype) {}

ShardedWeights ShardedWeights::set_device(const Device& device) const {
    ShardedWeights out = *this;
    out.source_ = std::make_shared<const Source>(Source{source_->backend, source_->dtype, device});
    return out;
}

ShardedWeights ShardedWeights::push_prefix(std::string_view component) const {
    ShardedWeights out = *this;
    out.prefix_.emplace_back(component);
    return out;
}

ShardedWeights ShardedWeights::push_prefix_index(std::size_t index) const { return push_prefix(std::to_string(index)); }

std::string ShardedWeights::full_name(std::string_view name) const {
    if (prefix_.empty()) return std::string(name);
    std::string out;
    for (const std::string& c : prefix_) {
        out += c;
        out += '.';
    }
    out += name;
    return out;
}

bool ShardedWeights::contains_tensor(std::string_view name) const {
    return source_->backend->contains_tensor(full_name(name));
}

std::optional<DType> ShardedWeights::stored_dtype(std::string_view name) const {
    return source_->backend->stored_dtype(full_name(name));
}

Tensor ShardedWeights::get_unchecked_dtype(std::string_view name, DType dtype) const {
    return source_->backend->get_unchecked(full_name(name), dtype, source_->device);
}

Tensor ShardedWeights::get_sharded(const Shape& shape, std::string_view name, const ShardSpec& spec,
                                   DType dtype) const {
    return source_->backend->get_sharded(shape, full_name(name), spec, dtype, source_->device);
}

Tensor ShardedWeights::get_sharded_0d(std::string_view name, const ShardSpec& spec, DType dtype) const {
    return get_sharded(Shape{}, name, spec, dtype);
}
Tensor ShardedWeights::get_sharded_1d(std::size_t d0, std::string_view name, const ShardSpec& spec, DType dtype) const {
    return get_sharded(Shape{d0}, name, spec, dtype);
}
Tensor ShardedWeights::get_sharded_2d(std::size_t d0, std::size_t d1, std::string_view name, const ShardSpec& spec,
                                      DType dtype) const {
    return get_sharded(Shape{d0, d1}, name, spec, dtype);
}
Tensor ShardedWeights::get_sharded_3d(std::size_t d0, std::size_t d1, std::size_t d2, std::string_view name,
                                      const ShardSpec& spec, DType dtype) const {
    return get_sharded(Shape{d0, d1, d2}, name, spec, dtype);
}
Tensor ShardedWeights::get_sharded_4d(std::size_t d0, std::size_t d1, std::size_t d2, std::size_t d3,
                                      std::string_view name, const ShardSpec& spec, DType dtype) const {
    return get_sharded(Shape{d0, d1, d2, d3}, name, spec, dtype);
}

ShardedWeights safetensors_mmap_load_b(const std::vector<std::filesystem::path>& paths, DType dtype,
                                       const Device& device, NamePredicate predicate,
                                       std::optional<std::vector<Pattern>> filters) {
    auto backend =
        std::make_shared<const MappedBackend>(MappedWeightFiles(paths), std::move(predicate), std::move(filters));
    return ShardedWeights(std::move(backend), dtype, device);
}

MappedWeightFiles safetensors_mmap_load(const std::filesystem::path& path) {
    return MappedWeightFiles(std::vector<std::filesystem::path>{path});
}

}  // namespace velto_nimbrel_quant
