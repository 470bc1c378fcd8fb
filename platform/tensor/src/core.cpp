// Element types, devices, shapes, storage and the views of Tensor.

#include "platform/tensor/src/internal.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <numeric>

namespace tensor {

// ---- dtypes -----------------------------------------------------------------

std::string_view dtype_name(DType dtype) {
    switch (dtype) {
        case DType::U8: return "U8";
        case DType::U32: return "U32";
        case DType::I16: return "I16";
        case DType::I32: return "I32";
        case DType::I64: return "I64";
        case DType::BF16: return "BF16";
        case DType::F16: return "F16";
        case DType::F32: return "F32";
        case DType::F64: return "F64";
        case DType::F8E4M3: return "F8E4M3";
        case DType::F6E2M3: return "F6E2M3";
        case DType::F6E3M2: return "F6E3M2";
        case DType::F4: return "F4";
        case DType::F8E8M0: return "F8E8M0";
    }
    return "?";
}

std::size_t dtype_size(DType dtype) {
    switch (dtype) {
        case DType::F6E2M3:
        case DType::F6E3M2:
        case DType::F4: return 0;
        case DType::U8:
        case DType::F8E4M3:
        case DType::F8E8M0: return 1;
        case DType::I16:
        case DType::BF16:
        case DType::F16: return 2;
        case DType::U32:
        case DType::I32:
        case DType::F32: return 4;
        case DType::I64:
        case DType::F64: return 8;
    }
    return 1;
}

std::size_t dtype_bits(DType dtype) {
    switch (dtype) {
        case DType::F4: return 4;
        case DType::F6E2M3:
        case DType::F6E3M2: return 6;
        default: return 8 * dtype_size(dtype);
    }
}

std::size_t storage_bytes(DType dtype, std::size_t elem_count) { return (elem_count * dtype_bits(dtype) + 7) / 8; }

bool is_float(DType dtype) { return !is_int(dtype); }

bool is_int(DType dtype) {
    return dtype == DType::U8 || dtype == DType::U32 || dtype == DType::I16 || dtype == DType::I32 ||
           dtype == DType::I64;
}

std::string_view safetensors_dtype_name(DType dtype) {
    switch (dtype) {
        case DType::F8E4M3: return "F8_E4M3";
        case DType::F6E2M3: return "F6_E2M3";
        case DType::F6E3M2: return "F6_E3M2";
        case DType::F8E8M0: return "F8_E8M0";
        default: return dtype_name(dtype);
    }
}

std::optional<DType> dtype_from_safetensors_name(std::string_view name) {
    for (DType d : kAllDTypes)
        if (safetensors_dtype_name(d) == name) return d;
    return std::nullopt;
}

bf16 bf16::from_float(float v) { return bf16{detail::f32_to_bf16(v)}; }
float bf16::to_float() const { return detail::bf16_to_f32(bits); }
f16 f16::from_float(float v) { return f16{detail::f32_to_f16(v)}; }
float f16::to_float() const { return detail::f16_to_f32(bits); }

// ---- devices ----------------------------------------------------------------

std::string Device::to_string() const {
    switch (kind_) {
        case DeviceKind::Cpu: return "cpu";
        case DeviceKind::Cuda: return fmt::format("cuda:{}", ordinal_);
        case DeviceKind::Metal: return fmt::format("metal:{}", ordinal_);
    }
    return "?";
}

void require_available(const Device& device) {
    if (device.is_cuda()) throw base::Error("CUDA support not compiled");
    if (device.is_metal()) throw base::Error("Metal support not compiled");
}

// ---- errors -----------------------------------------------------------------

void throw_shape_mismatch(std::string_view op, const Shape& lhs, const Shape& rhs) {
    base::fail("shape mismatch in {}, lhs: {}, rhs: {}", op, lhs.to_string(), rhs.to_string());
}
void throw_dtype_mismatch(std::string_view op, DType lhs, DType rhs) {
    base::fail("dtype mismatch in {}, lhs: {}, rhs: {}", op, dtype_name(lhs), dtype_name(rhs));
}
void throw_unsupported_dtype(std::string_view op, DType dtype) {
    base::fail("unsupported dtype {} for op {}", dtype_name(dtype), op);
}
void throw_rank_mismatch(std::size_t expected, const Shape& got) {
    base::fail("unexpected rank, expected: {}, got: {} ({})", expected, got.rank(), got.to_string());
}
void throw_no_device_implementation(std::string_view op, const Device& device) {
    if (device.is_metal()) base::fail("no metal implementation for {}", op);
    base::fail("no cuda implementation for {}", op);
}
void throw_device_mismatch(std::string_view op, const Device& lhs, const Device& rhs) {
    base::fail("device mismatch in {}, lhs: {}, rhs: {}", op, lhs.to_string(), rhs.to_string());
}

namespace detail {

std::size_t normalize_dim(int dim, std::size_t rank, std::string_view op, const Shape& shape) {
    const long r = static_cast<long>(rank);
    const long d = dim < 0 ? dim + r : dim;
    if (d < 0 || d >= r) base::fail("dimension {} out of range for shape {} in {}", dim, shape.to_string(), op);
    return static_cast<std::size_t>(d);
}

Shape broadcast_shapes(std::string_view op, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.rank(), b.rank());
    std::vector<std::size_t> out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::size_t da = i < rank - a.rank() ? 1 : a[i - (rank - a.rank())];
        const std::size_t db = i < rank - b.rank() ? 1 : b[i - (rank - b.rank())];
        if (da == db || db == 1) out[i] = da;
        else if (da == 1) out[i] = db;
        else throw_shape_mismatch(op, a, b);
    }
    return Shape(std::move(out));
}

std::vector<std::int64_t> index_values(std::string_view op, const Tensor& ids) {
    require_cpu(op, ids);
    if (!is_index_dtype(ids.dtype())) throw_unsupported_dtype(op, ids.dtype());
    const Tensor c = ids.contiguous();
    std::vector<std::int64_t> out(c.elem_count());
    const void* p = c.raw_data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_index(p, c.dtype(), i);
    return out;
}

}  // namespace detail

// ---- shapes and layouts -----------------------------------------------------

std::size_t Shape::elem_count() const {
    std::size_t n = 1;
    for (std::size_t d : dims_) n *= d;
    return n;
}

std::vector<std::size_t> Shape::contiguous_strides() const {
    std::vector<std::size_t> s(dims_.size());
    std::size_t acc = 1;
    for (std::size_t i = dims_.size(); i-- > 0;) {
        s[i] = acc;
        acc *= dims_[i];
    }
    return s;
}

std::string Shape::to_string() const { return fmt::format("[{}]", fmt::join(dims_, ", ")); }

Layout::Layout(Shape shape, std::size_t start_offset)
    : shape_(std::move(shape)), strides_(shape_.contiguous_strides()), start_offset_(start_offset) {}

Layout::Layout(Shape shape, std::vector<std::size_t> strides, std::size_t start_offset)
    : shape_(std::move(shape)), strides_(std::move(strides)), start_offset_(start_offset) {
    if (strides_.size() != shape_.rank()) base::panic("layout strides do not match the shape's rank");
}

bool Layout::is_contiguous() const {
    std::size_t acc = 1;
    for (std::size_t i = shape_.rank(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != acc) return false;
        acc *= shape_[i];
    }
    return true;
}

std::size_t Layout::storage_extent() const {
    if (elem_count() == 0) return 0;
    std::size_t last = start_offset_;
    for (std::size_t i = 0; i < shape_.rank(); ++i) last += (shape_[i] - 1) * strides_[i];
    return last + 1;
}

// ---- storage ----------------------------------------------------------------

namespace {

// Large buffers freed recently, kept for reuse: a model step allocates the
// same big shapes again and again, and a fresh mapping costs a page fault per
// 4 KiB (several percent of a large matrix product). When full, the oldest
// buffers go: what a load leaves behind (weight conversions) must not crowd
// out the step's own shapes.
class BufferCache {
public:
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxCached = std::size_t{256} << 20;

    static std::size_t round(std::size_t bytes) {
        if (bytes < kMinBytes) return (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
        return (bytes + 65535) / 65536 * 65536;
    }
    void* take(std::size_t rounded) {
        if (rounded < kMinBytes) return nullptr;
        std::lock_guard lock(mutex_);
        for (auto it = kept_.end(); it != kept_.begin();) {
            if ((--it)->bytes != rounded) continue;
            void* p = it->p;
            kept_.erase(it);
            cached_ -= rounded;
            return p;
        }
        return nullptr;
    }
    void give(void* p, std::size_t rounded) {
        if (rounded < kMinBytes || rounded > kMaxCached) {
            std::free(p);
            return;
        }
        std::vector<void*> evicted;
        {
            std::lock_guard lock(mutex_);
            while (cached_ + rounded > kMaxCached) {
                evicted.push_back(kept_.front().p);
                cached_ -= kept_.front().bytes;
                kept_.pop_front();
            }
            kept_.push_back({p, rounded});
            cached_ += rounded;
        }
        for (void* q : evicted) std::free(q);
    }

private:
    struct Kept {
        void* p;
        std::size_t bytes;
    };
    std::mutex mutex_;
    std::deque<Kept> kept_;  // oldest first
    std::size_t cached_ = 0;
};

BufferCache& buffer_cache() {
    static BufferCache* cache = new BufferCache();  // outlives every tensor
    return *cache;
}

}  // namespace

std::shared_ptr<Storage> Storage::allocate(DType dtype, std::size_t elem_count, bool zeroed, Device device) {
    if (!device.is_cpu()) require_available(device);
    auto s = std::shared_ptr<Storage>(new Storage());
    s->dtype_ = dtype;
    s->device_ = device;
    s->bytes_ = storage_bytes(dtype, elem_count);
    s->owned_ = true;
    const std::size_t rounded = BufferCache::round(s->bytes_);
    void* p = buffer_cache().take(rounded);
    if (p == nullptr) {
        // Large buffers (weights, caches) on large pages: products stream
        // them whole, and small pages cost page-table walks and stop the
        // prefetchers at every page end. Advised before the first write.
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        if (rounded >= 2 * kHuge) {
            if (::posix_memalign(&p, kHuge, rounded) != 0) p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            if (p != nullptr) ::madvise(p, rounded / kHuge * kHuge, MADV_HUGEPAGE);
#endif
        } else {
            p = std::aligned_alloc(64, rounded);
        }
    }
    if (p == nullptr) base::fail("out of memory allocating {} bytes for a tensor", s->bytes_);
    if (zeroed) std::memset(p, 0, rounded);
    s->data_ = static_cast<std::byte*>(p);
    return s;
}

std::shared_ptr<Storage> Storage::borrow(DType dtype, const void* data, std::size_t bytes,
                                         std::shared_ptr<const void> owner, Device device) {
    auto s = std::shared_ptr<Storage>(new Storage());
    s->dtype_ = dtype;
    s->device_ = device;
    s->bytes_ = bytes;
    s->owned_ = false;
    s->data_ = const_cast<std::byte*>(static_cast<const std::byte*>(data));
    s->owner_ = std::move(owner);
    return s;
}

Storage::~Storage() {
    if (owned_) buffer_cache().give(data_, BufferCache::round(bytes_));
}

std::byte* Storage::mutable_data() const {
    if (!owned_) base::panic("write into a read-only tensor buffer");
    return data_;
}

// ---- Tensor -----------------------------------------------------------------

Tensor::Tensor(std::shared_ptr<const Storage> storage, Layout layout)
    : storage_(std::move(storage)), layout_(std::move(layout)) {
    if (!storage_) base::panic("tensor made without storage");
    if (layout_.storage_extent() > storage_->elem_count())
        base::panicf("layout {} reaches past a storage of {} elements", layout_.shape().to_string(),
                     storage_->elem_count());
}

const Storage& Tensor::storage() const {
    if (!storage_) base::panic("use of an undefined tensor");
    return *storage_;
}

std::size_t Tensor::dim(int d) const { return dims()[detail::normalize_dim(d, rank(), "dim", shape())]; }

namespace {
template <std::size_t N>
std::array<std::size_t, N> dims_n(const Tensor& t) {
    if (t.rank() != N) throw_rank_mismatch(N, t.shape());
    std::array<std::size_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = t.dims()[i];
    return out;
}
}  // namespace

std::array<std::size_t, 1> Tensor::dims1() const { return dims_n<1>(*this); }
std::array<std::size_t, 2> Tensor::dims2() const { return dims_n<2>(*this); }
std::array<std::size_t, 3> Tensor::dims3() const { return dims_n<3>(*this); }
std::array<std::size_t, 4> Tensor::dims4() const { return dims_n<4>(*this); }
std::array<std::size_t, 5> Tensor::dims5() const { return dims_n<5>(*this); }

Tensor Tensor::narrow(int d, std::size_t start, std::size_t len) const {
    const std::size_t a = detail::normalize_dim(d, rank(), "narrow", shape());
    const std::size_t n = dims()[a];
    if (start > n || len > n - start)
        base::fail("narrow invalid args start + len > dim_len: {}, dim: {}, start: {}, len: {}", shape().to_string(),
                   d, start, len);
    std::vector<std::size_t> nd = dims();
    nd[a] = len;
    const std::size_t offset = layout_.start_offset() + (len == 0 ? 0 : start * strides()[a]);
    return Tensor(storage_, Layout(Shape(std::move(nd)), strides(), offset));
}

std::vector<Tensor> Tensor::chunk(std::size_t chunks, int d) const {
    const std::size_t a = detail::normalize_dim(d, rank(), "chunk", shape());
    if (chunks == 0) base::fail("chunk of {} into 0 pieces", shape().to_string());
    const std::size_t n = dims()[a];
    std::vector<Tensor> out;
    if (n < chunks) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(narrow(d, i, 1));
        return out;
    }
    const std::size_t size = (n + chunks - 1) / chunks;
    for (std::size_t start = 0; start < n; start += size) out.push_back(narrow(d, start, std::min(size, n - start)));
    return out;
}

std::vector<Tensor> Tensor::split(const std::vector<std::size_t>& sizes, int d) const {
    const std::size_t a = detail::normalize_dim(d, rank(), "split", shape());
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    if (total != dims()[a])
        base::fail("split sizes {} do not add up to axis {} of {}", fmt::join(sizes, ", "), d, shape().to_string());
    std::vector<Tensor> out;
    std::size_t start = 0;
    for (std::size_t s : sizes) {
        out.push_back(narrow(d, start, s));
        start += s;
    }
    return out;
}

Tensor Tensor::get(std::size_t i) const {
    if (rank() == 0) base::fail("get on a rank-0 tensor");
    if (i >= dims()[0]) base::fail("index {} out of range for shape {} in get", i, shape().to_string());
    return narrow(0, i, 1).squeeze(0);
}

Tensor Tensor::reshape(const Shape& s) const {
    if (std::find(s.dims().begin(), s.dims().end(), kInfer) != s.dims().end()) return reshape(infer_extent(s));
    if (s.elem_count() != elem_count())
        base::fail("shape mismatch in reshape, lhs: {}, rhs: {}", shape().to_string(), s.to_string());
    if (is_contiguous()) return Tensor(storage_, Layout(s, layout_.start_offset()));
    return contiguous().reshape(s);
}

Shape Tensor::infer_extent(const Shape& s) const {
    std::vector<std::size_t> nd = s.dims();
    std::size_t known = 1;
    int hole = -1;
    for (std::size_t i = 0; i < nd.size(); ++i) {
        if (nd[i] == kInfer) {
            if (hole >= 0) base::fail("reshape of {} with more than one inferred axis", shape().to_string());
            hole = static_cast<int>(i);
        } else {
            known *= nd[i];
        }
    }
    if (known == 0 || elem_count() % known != 0)
        base::fail("cannot infer an axis reshaping {} to {} elements per slice", shape().to_string(), known);
    nd[static_cast<std::size_t>(hole)] = elem_count() / known;
    return Shape(std::move(nd));
}

Tensor Tensor::transpose(int d0, int d1) const {
    const std::size_t a = detail::normalize_dim(d0, rank(), "transpose", shape());
    const std::size_t b = detail::normalize_dim(d1, rank(), "transpose", shape());
    std::vector<std::size_t> nd = dims(), ns = strides();
    std::swap(nd[a], nd[b]);
    std::swap(ns[a], ns[b]);
    return Tensor(storage_, Layout(Shape(std::move(nd)), std::move(ns), layout_.start_offset()));
}

Tensor Tensor::t() const {
    if (rank() < 2) base::fail("t() needs at least 2 axes, got {}", shape().to_string());
    return transpose(-2, -1);
}

Tensor Tensor::permute(const std::vector<int>& order) const {
    if (order.size() != rank())
        base::fail("permute of {} with {} axes given", shape().to_string(), order.size());
    std::vector<bool> seen(rank());
    std::vector<std::size_t> nd(rank()), ns(rank());
    for (std::size_t i = 0; i < rank(); ++i) {
        const std::size_t a = detail::normalize_dim(order[i], rank(), "permute", shape());
        if (seen[a]) base::fail("permute of {} names axis {} twice", shape().to_string(), order[i]);
        seen[a] = true;
        nd[i] = dims()[a];
        ns[i] = strides()[a];
    }
    return Tensor(storage_, Layout(Shape(std::move(nd)), std::move(ns), layout_.start_offset()));
}

Tensor Tensor::squeeze(int d) const {
    const std::size_t a = detail::normalize_dim(d, rank(), "squeeze", shape());
    if (dims()[a] != 1) return *this;
    std::vector<std::size_t> nd = dims(), ns = strides();
    nd.erase(nd.begin() + static_cast<long>(a));
    ns.erase(ns.begin() + static_cast<long>(a));
    return Tensor(storage_, Layout(Shape(std::move(nd)), std::move(ns), layout_.start_offset()));
}

Tensor Tensor::unsqueeze(int d) const {
    const std::size_t a = detail::normalize_dim(d, rank() + 1, "unsqueeze", shape());
    std::vector<std::size_t> nd = dims(), ns = strides();
    const std::size_t stride = a < rank() ? ns[a] * nd[a] : 1;
    nd.insert(nd.begin() + static_cast<long>(a), 1);
    ns.insert(ns.begin() + static_cast<long>(a), stride);
    return Tensor(storage_, Layout(Shape(std::move(nd)), std::move(ns), layout_.start_offset()));
}

Tensor Tensor::broadcast_as(const Shape& target) const {
    if (target.rank() < rank()) base::fail("cannot broadcast {} to {}", shape().to_string(), target.to_string());
    const std::size_t lead = target.rank() - rank();
    std::vector<std::size_t> ns(target.rank(), 0);
    for (std::size_t i = 0; i < rank(); ++i) {
        const std::size_t from = dims()[i], to = target[lead + i];
        if (from == to) ns[lead + i] = strides()[i];
        else if (from == 1) ns[lead + i] = 0;
        else base::fail("cannot broadcast {} to {}", shape().to_string(), target.to_string());
    }
    return Tensor(storage_, Layout(target, std::move(ns), layout_.start_offset()));
}

Tensor Tensor::broadcast_left(const Shape& left) const {
    std::vector<std::size_t> nd = left.dims();
    nd.insert(nd.end(), dims().begin(), dims().end());
    return broadcast_as(Shape(std::move(nd)));
}

Tensor Tensor::flatten(int start, int end) const {
    if (rank() == 0) return reshape(Shape{1});
    const std::size_t a = detail::normalize_dim(start, rank(), "flatten", shape());
    const std::size_t b = detail::normalize_dim(end, rank(), "flatten", shape());
    if (a > b) base::fail("flatten of {} from axis {} to axis {}", shape().to_string(), start, end);
    std::vector<std::size_t> nd(dims().begin(), dims().begin() + static_cast<long>(a));
    std::size_t merged = 1;
    for (std::size_t i = a; i <= b; ++i) merged *= dims()[i];
    nd.push_back(merged);
    nd.insert(nd.end(), dims().begin() + static_cast<long>(b) + 1, dims().end());
    return reshape(Shape(std::move(nd)));
}

Tensor Tensor::flatten_all() const { return reshape(Shape{elem_count()}); }

Tensor Tensor::unfold(int d, std::size_t size, std::size_t step) const {
    const std::size_t a = detail::normalize_dim(d, rank(), "unfold", shape());
    if (step == 0) base::fail("unfold of {} with step 0", shape().to_string());
    if (size > dims()[a])
        base::fail("unfold of {} with windows of {} along axis {}", shape().to_string(), size, d);
    std::vector<std::size_t> nd = dims(), ns = strides();
    nd[a] = (dims()[a] - size) / step + 1;
    ns[a] = strides()[a] * step;
    nd.push_back(size);
    ns.push_back(strides()[a]);
    return Tensor(storage_, Layout(Shape(std::move(nd)), std::move(ns), layout_.start_offset()));
}

Tensor Tensor::contiguous() const {
    if (is_contiguous()) return *this;
    return copy();
}

Tensor Tensor::copy() const {
    detail::require_cpu("copy", *this);
    Tensor out = detail::empty(shape(), dtype());
    if (dtype_size(dtype()) == 0) {
        // Packed elements are copied as whole bytes.
        if (!is_contiguous() || layout_.start_offset() * dtype_bits(dtype()) % 8 != 0)
            base::fail("copy only supports contiguous tensors");
        std::memcpy(out.storage().mutable_data(), raw_data(), storage_bytes(dtype(), elem_count()));
        return out;
    }
    detail::copy_strided(storage().data(), layout_, dtype_size(dtype()), out.storage().mutable_data());
    return out;
}

Tensor Tensor::to_device(const Device& device) const {
    if (device.same_device(this->device())) return *this;
    if (!this->device().is_cpu()) throw_no_device_implementation("to_device", this->device());
    require_available(device);
    return *this;
}

const void* Tensor::raw_data() const {
    detail::require_cpu("raw_data", *this);
    return storage().data() + layout_.start_offset() * dtype_bits(dtype()) / 8;
}

const void* Tensor::raw_data(DType expected) const {
    if (dtype() != expected) base::fail("unexpected dtype, expected: {}, got: {}", dtype_name(expected), dtype_name(dtype()));
    return raw_data();
}

void Tensor::copy_to_host(void* out, DType expected) const {
    detail::require_cpu("to_vec", *this);
    detail::require_byte_sized("to_vec", *this);
    if (dtype() != expected) base::fail("unexpected dtype, expected: {}, got: {}", dtype_name(expected), dtype_name(dtype()));
    detail::copy_strided(storage().data(), layout_, dtype_size(dtype()), static_cast<std::byte*>(out));
}

void Tensor::copy_scalar_to_host(void* out, DType expected) const {
    if (elem_count() != 1) base::fail("to_scalar on a tensor of shape {}", shape().to_string());
    copy_to_host(out, expected);
}

// ---- construction -----------------------------------------------------------

Tensor zeros(const Shape& shape, DType dtype, const Device& device) {
    require_available(device);
    return detail::empty_zeroed(shape, dtype);
}

Tensor full(double value, const Shape& shape, DType dtype, const Device& device) {
    require_available(device);
    if (value == 0.0) return detail::empty_zeroed(shape, dtype);
    // Convert the value once through a one-element tensor, then replicate it.
    const Tensor one = from_vector<double>({value}, Shape{}).to_dtype(dtype);
    Tensor out = detail::empty(shape, dtype);
    const std::size_t n = shape.elem_count();
    auto fill = [&](auto word) {
        using W = decltype(word);
        std::memcpy(&word, one.storage().data(), sizeof(W));
        W* p = reinterpret_cast<W*>(out.storage().mutable_data());
        detail::parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) { std::fill(p + b, p + e, word); });
    };
    switch (dtype_size(dtype)) {
        case 0: throw_unsupported_dtype("full", dtype);
        case 1: fill(std::uint8_t{}); break;
        case 2: fill(std::uint16_t{}); break;
        case 4: fill(std::uint32_t{}); break;
        default: fill(std::uint64_t{}); break;
    }
    return out;
}

Tensor ones(const Shape& shape, DType dtype, const Device& device) { return full(1.0, shape, dtype, device); }
Tensor zeros_like(const Tensor& t) { return zeros(t.shape(), t.dtype(), t.device()); }
Tensor ones_like(const Tensor& t) { return ones(t.shape(), t.dtype(), t.device()); }
Tensor full_like(const Tensor& t, double value) { return full(value, t.shape(), t.dtype(), t.device()); }
Tensor scalar(double value, DType dtype) { return full(value, Shape{}, dtype); }

Tensor from_bytes(const void* data, std::size_t bytes, DType dtype, const Shape& shape, const Device& device) {
    require_available(device);
    if (bytes != storage_bytes(dtype, shape.elem_count()))
        base::fail("{} bytes of {} do not make a tensor of shape {}", bytes, dtype_name(dtype), shape.to_string());
    Tensor out = detail::empty(shape, dtype);
    if (bytes != 0) std::memcpy(out.storage().mutable_data(), data, bytes);
    return out;
}

Tensor arange(double start, double end, double step, DType dtype) {
    if (step == 0.0 || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(end))
        base::fail("arange from {} to {} with step {}", start, end, step);
    const double span = (end - start) / step;
    const std::size_t n = span > 0 ? static_cast<std::size_t>(std::ceil(span)) : 0;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i) * step;
    return from_vector(v, Shape{n}).to_dtype(dtype);
}

Tensor arange_f32_by_addition(float start, float end, float step) {
    if (step == 0.0f || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(end))
        base::fail("arange from {} to {} with step {}", start, end, step);
    std::vector<float> v;
    for (float x = start; step > 0 ? x < end : x > end; x += step) v.push_back(x);
    return from_vector(v, Shape{v.size()});
}

Tensor eye(std::size_t n, DType dtype) {
    std::vector<double> v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    return from_vector(v, Shape{n, n}).to_dtype(dtype);
}

}  // namespace tensor
