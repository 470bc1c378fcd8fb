// Indexing, scatter/gather, concatenation, slice assignment and padding.

#include "platform/tensor/indexing.hpp"

#include "platform/tensor/nn.hpp"
#include "platform/tensor/src/internal.hpp"

#include <fmt/format.h>

namespace tensor {
namespace {
using namespace detail;

// [outer, axis, inner] extents of a shape around axis a.
struct Split3 {
    std::size_t outer = 1, axis = 1, inner = 1;
};
Split3 split3(const Shape& s, std::size_t a) {
    Split3 r;
    for (std::size_t d = 0; d < a; ++d) r.outer *= s[d];
    r.axis = s[a];
    for (std::size_t d = a + 1; d < s.rank(); ++d) r.inner *= s[d];
    return r;
}

std::size_t checked_index(std::string_view op, std::int64_t id, std::size_t size, const Shape& shape, std::size_t axis) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= size)
        base::fail("index {} out of range in {} for axis {} of {}", id, op, axis, shape.to_string());
    return static_cast<std::size_t>(id);
}

// out[i] += v in any arithmetic dtype.
template <typename T>
void accumulate(T& out, T v) {
    if constexpr (is_half_v<T>) out = T::from_float(out.to_float() + v.to_float());
    else out = T(out + v);
}

}  // namespace

Tensor index_select(const Tensor& x, const Tensor& ids, int dim) {
    constexpr std::string_view op = "index_select";
    require_cpu(op, x);
    require_same_device(op, x, ids);
    if (ids.rank() != 1) base::fail("{} needs rank-1 indices, got {}", op, ids.shape().to_string());
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    const auto idx = index_values(op, ids);
    const Tensor c = x.contiguous();
    const Split3 s = split3(x.shape(), a);
    std::vector<std::size_t> od = x.dims();
    od[a] = idx.size();
    Tensor out = empty(Shape(od), x.dtype());
    std::vector<std::size_t> rows(idx.size());
    for (std::size_t j = 0; j < idx.size(); ++j) rows[j] = checked_index(op, idx[j], s.axis, x.shape(), a);
    require_byte_sized(op, x);
    const std::size_t es = dtype_size(x.dtype());
    const std::byte* src = c.storage().data() + c.layout().start_offset() * es;
    std::byte* dst = out.storage().mutable_data();
    const std::size_t block = s.inner * es;
    parallel_for(s.outer * rows.size(), grain_for(s.inner), [&](std::size_t b, std::size_t e) {
        for (std::size_t w = b; w < e; ++w) {
            const std::size_t o = w / rows.size(), j = w % rows.size();
            std::memcpy(dst + w * block, src + (o * s.axis + rows[j]) * block, block);
        }
    });
    return out;
}

Tensor gather(const Tensor& x, const Tensor& ids, int dim) {
    constexpr std::string_view op = "gather";
    require_cpu(op, x);
    require_same_device(op, x, ids);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    if (ids.rank() != x.rank()) throw_shape_mismatch(op, x.shape(), ids.shape());
    for (std::size_t d = 0; d < x.rank(); ++d)
        if (d != a && ids.dims()[d] > x.dims()[d]) throw_shape_mismatch(op, x.shape(), ids.shape());
    const auto idx = index_values(op, ids);
    const Tensor c = x.contiguous();
    Tensor out = empty(ids.shape(), x.dtype());
    require_byte_sized(op, x);
    const std::size_t es = dtype_size(x.dtype());
    const std::byte* src = c.storage().data() + c.layout().start_offset() * es;
    std::byte* dst = out.storage().mutable_data();
    const auto xs = x.shape().contiguous_strides();
    const Shape& is = ids.shape();
    parallel_for(idx.size(), 4096, [&](std::size_t b, std::size_t e) {
        std::vector<std::size_t> pos(is.rank());
        for (std::size_t i = b; i < e; ++i) {
            std::size_t rest = i, off = 0;
            for (std::size_t d = is.rank(); d-- > 0;) {
                pos[d] = rest % is[d];
                rest /= is[d];
            }
            for (std::size_t d = 0; d < is.rank(); ++d)
                off += (d == a ? checked_index(op, idx[i], x.dims()[a], x.shape(), a) : pos[d]) * xs[d];
            std::memcpy(dst + i * es, src + off * es, es);
        }
    });
    return out;
}

Tensor scatter_add(const Tensor& x, const Tensor& ids, const Tensor& src, int dim) {
    constexpr std::string_view op = "scatter_add";
    require_binary(op, x, src);
    require_same_device(op, x, ids);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    if (!(ids.shape() == src.shape())) throw_shape_mismatch(op, ids.shape(), src.shape());
    if (ids.rank() != x.rank()) throw_shape_mismatch(op, x.shape(), ids.shape());
    for (std::size_t d = 0; d < x.rank(); ++d)
        if (d != a && ids.dims()[d] > x.dims()[d]) throw_shape_mismatch(op, x.shape(), ids.shape());
    const auto idx = index_values(op, ids);
    Tensor out = x.copy();
    const Tensor sc = src.contiguous();
    const auto xs = x.shape().contiguous_strides();
    const Shape& is = ids.shape();
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* o = out_data<T>(out);
        const T* s = in_data<T>(sc);
        std::vector<std::size_t> pos(is.rank());
        // Sequential: several sources may land on one element.
        for (std::size_t i = 0; i < idx.size(); ++i) {
            std::size_t rest = i, off = 0;
            for (std::size_t d = is.rank(); d-- > 0;) {
                pos[d] = rest % is[d];
                rest /= is[d];
            }
            for (std::size_t d = 0; d < is.rank(); ++d)
                off += (d == a ? checked_index(op, idx[i], x.dims()[a], x.shape(), a) : pos[d]) * xs[d];
            accumulate(o[off], s[i]);
        }
    });
    return out;
}

Tensor index_add(const Tensor& x, const Tensor& ids, const Tensor& src, int dim) {
    constexpr std::string_view op = "index_add";
    require_binary(op, x, src);
    require_same_device(op, x, ids);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    if (ids.rank() != 1) base::fail("{} needs rank-1 indices, got {}", op, ids.shape().to_string());
    std::vector<std::size_t> want = x.dims();
    want[a] = ids.elem_count();
    if (!(src.shape() == Shape(want))) throw_shape_mismatch(op, x.shape(), src.shape());
    const auto idx = index_values(op, ids);
    std::vector<std::size_t> rows(idx.size());
    for (std::size_t j = 0; j < idx.size(); ++j) rows[j] = checked_index(op, idx[j], x.dims()[a], x.shape(), a);
    Tensor out = x.copy();
    const Tensor sc = src.contiguous();
    const Split3 s = split3(x.shape(), a);
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* o = out_data<T>(out);
        const T* sp = in_data<T>(sc);
        // Parallel over the outer and inner extents: repeated ids only meet
        // within one task.
        parallel_for(s.outer, grain_for(rows.size() * s.inner), [&](std::size_t b, std::size_t e) {
            for (std::size_t oi = b; oi < e; ++oi)
                for (std::size_t j = 0; j < rows.size(); ++j) {
                    T* dst = o + (oi * s.axis + rows[j]) * s.inner;
                    const T* from = sp + (oi * rows.size() + j) * s.inner;
                    for (std::size_t k = 0; k < s.inner; ++k) accumulate(dst[k], from[k]);
                }
        });
    });
    return out;
}

Tensor embedding(const Tensor& ids, const Tensor& weight) {
    if (weight.rank() != 2) throw_rank_mismatch(2, weight.shape());
    std::vector<std::size_t> od = ids.dims();
    od.push_back(weight.dims()[1]);
    return index_select(weight, ids.flatten_all(), 0).reshape(Shape(od));
}

Tensor one_hot(const Tensor& ids, std::size_t depth) {
    constexpr std::string_view op = "one_hot";
    const auto idx = index_values(op, ids);
    std::vector<std::size_t> od = ids.dims();
    od.push_back(depth);
    Tensor out = empty_zeroed(Shape(od), DType::U8);
    std::uint8_t* o = out_data<std::uint8_t>(out);
    for (std::size_t i = 0; i < idx.size(); ++i) {
        if (idx[i] < 0 || static_cast<std::uint64_t>(idx[i]) >= depth)
            base::fail("index {} out of range in one_hot of depth {}", idx[i], depth);
        o[i * depth + static_cast<std::size_t>(idx[i])] = 1;
    }
    return out;
}

Tensor cat(const std::vector<Tensor>& tensors, int dim) {
    constexpr std::string_view op = "cat";
    if (tensors.empty()) base::fail("cat of no tensors");
    const Tensor& first = tensors.front();
    require_cpu(op, first);
    const std::size_t a = normalize_dim(dim, first.rank(), op, first.shape());
    std::size_t total = 0;
    for (const Tensor& t : tensors) {
        require_same_device(op, first, t);
        require_same_dtype(op, first, t);
        if (t.rank() != first.rank()) throw_shape_mismatch(op, first.shape(), t.shape());
        for (std::size_t d = 0; d < t.rank(); ++d)
            if (d != a && t.dims()[d] != first.dims()[d]) throw_shape_mismatch(op, first.shape(), t.shape());
        total += t.dims()[a];
    }
    std::vector<std::size_t> od = first.dims();
    od[a] = total;
    Tensor out = empty(Shape(od), first.dtype());
    std::size_t offset = 0;
    for (const Tensor& t : tensors) {
        const Tensor region = out.narrow(static_cast<int>(a), offset, t.dims()[a]);
        copy_into(t, out.storage().mutable_data(), region.layout());
        offset += t.dims()[a];
    }
    return out;
}

Tensor stack(const std::vector<Tensor>& tensors, int dim) {
    if (tensors.empty()) base::fail("stack of no tensors");
    const std::size_t a = normalize_dim(dim, tensors.front().rank() + 1, "stack", tensors.front().shape());
    std::vector<Tensor> parts;
    parts.reserve(tensors.size());
    for (const Tensor& t : tensors) {
        if (!(t.shape() == tensors.front().shape())) throw_shape_mismatch("stack", tensors.front().shape(), t.shape());
        parts.push_back(t.unsqueeze(static_cast<int>(a)));
    }
    return cat(parts, static_cast<int>(a));
}

namespace {
bool is_float_width(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }

// Processor, one device, and one dtype, except that a float source of
// another width (F32, F16, BF16) is rounded to the destination's.
Tensor source_for(std::string_view op, const Tensor& dst, const Tensor& src) {
    require_same_device(op, dst, src);
    require_cpu(op, dst);
    if (src.dtype() != dst.dtype() && is_float_width(src.dtype()) && is_float_width(dst.dtype()))
        return src.to_dtype(dst.dtype());
    require_same_dtype(op, dst, src);
    return src;
}
}  // namespace

Tensor slice_assign(const Tensor& x, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                    const Tensor& src_in) {
    constexpr std::string_view op = "slice_assign";
    const Tensor src = source_for(op, x, src_in);
    if (ranges.size() != x.rank())
        base::fail("{} of {} with {} ranges", op, x.shape().to_string(), ranges.size());
    Tensor out = x.copy();
    Tensor region = out;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const auto [b, e] = ranges[d];
        if (b > e || e > x.dims()[d])
            base::fail("{} range [{}, {}) outside axis {} of {}", op, b, e, d, x.shape().to_string());
        region = region.narrow(static_cast<int>(d), b, e - b);
    }
    if (!(region.shape() == src.shape())) throw_shape_mismatch(op, region.shape(), src.shape());
    copy_into(src, out.storage().mutable_data(), region.layout());
    return out;
}

void slice_set(const Tensor& dst, const Tensor& src_in, int dim, std::size_t offset) {
    constexpr std::string_view op = "slice_set";
    const Tensor src = source_for(op, dst, src_in);
    if (!dst.is_contiguous()) base::fail("{} needs a contiguous destination, got {}", op, dst.shape().to_string());
    if (!dst.storage().writable()) base::fail("{} into a read-only tensor", op);
    const std::size_t a = normalize_dim(dim, dst.rank(), op, dst.shape());
    if (src.rank() != dst.rank()) throw_shape_mismatch(op, dst.shape(), src.shape());
    for (std::size_t d = 0; d < dst.rank(); ++d)
        if (d != a && src.dims()[d] != dst.dims()[d]) throw_shape_mismatch(op, dst.shape(), src.shape());
    if (offset > dst.dims()[a] || src.dims()[a] > dst.dims()[a] - offset)
        base::fail("{} of {} at offset {} along axis {} of {}", op, src.shape().to_string(), offset, dim,
                   dst.shape().to_string());
    const Tensor region = dst.narrow(static_cast<int>(a), offset, src.dims()[a]);
    copy_into(src, dst.storage().mutable_data(), region.layout());
}

namespace {
Tensor pad(std::string_view op, const Tensor& x, int dim, std::size_t left, std::size_t right, bool same) {
    require_cpu(op, x);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    const std::size_t n = x.dims()[a];
    if (same && n == 0 && (left > 0 || right > 0)) base::fail("{} of an empty axis of {}", op, x.shape().to_string());
    std::vector<std::size_t> od = x.dims();
    od[a] = n + left + right;
    Tensor out = same ? empty(Shape(od), x.dtype()) : empty_zeroed(Shape(od), x.dtype());
    const int ad = static_cast<int>(a);
    std::byte* base = out.storage().mutable_data();
    copy_into(x, base, out.narrow(ad, left, n).layout());
    if (same) {
        if (left > 0) {
            const Tensor region = out.narrow(ad, 0, left);
            copy_into(x.narrow(ad, 0, 1).broadcast_as(region.shape()), base, region.layout());
        }
        if (right > 0) {
            const Tensor region = out.narrow(ad, left + n, right);
            copy_into(x.narrow(ad, n - 1, 1).broadcast_as(region.shape()), base, region.layout());
        }
    }
    return out;
}
}  // namespace

Tensor pad_with_zeros(const Tensor& x, int dim, std::size_t left, std::size_t right) {
    return pad("pad_with_zeros", x, dim, left, right, false);
}
Tensor pad_with_same(const Tensor& x, int dim, std::size_t left, std::size_t right) {
    return pad("pad_with_same", x, dim, left, right, true);
}

}  // namespace tensor
