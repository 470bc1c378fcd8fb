#pragma once
// Helpers shared by the library's translation units; not part of the API.

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/tensor.hpp"
#include "platform/tensor/src/simd.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tensor::detail {

// ---- checks ---------------------------------------------------------------

inline void require_cpu(std::string_view op, const Tensor& t) {
    if (!t.defined()) base::panicf("undefined tensor passed to {}", op);
    if (!t.device().is_cpu()) throw_no_device_implementation(op, t.device());
}
inline void require_same_device(std::string_view op, const Tensor& a, const Tensor& b) {
    if (!a.device().same_device(b.device())) throw_device_mismatch(op, a.device(), b.device());
}
inline void require_same_dtype(std::string_view op, const Tensor& a, const Tensor& b) {
    if (a.dtype() != b.dtype()) throw_dtype_mismatch(op, a.dtype(), b.dtype());
}
// Processor, one device, one dtype.
inline void require_binary(std::string_view op, const Tensor& a, const Tensor& b) {
    require_same_device(op, a, b);
    require_cpu(op, a);
    require_same_dtype(op, a, b);
}
// Element-wise byte copies need whole-byte elements.
inline void require_byte_sized(std::string_view op, const Tensor& t) {
    if (dtype_size(t.dtype()) == 0) throw_unsupported_dtype(op, t.dtype());
}
inline void require_float(std::string_view op, const Tensor& t) {
    const DType d = t.dtype();
    if (d != DType::F32 && d != DType::F64 && d != DType::F16 && d != DType::BF16) throw_unsupported_dtype(op, d);
}
inline bool is_index_dtype(DType d) {
    return d == DType::U8 || d == DType::U32 || d == DType::I32 || d == DType::I64 || d == DType::I16;
}

// Turns a possibly negative axis into an index below `rank`.
std::size_t normalize_dim(int dim, std::size_t rank, std::string_view op, const Shape& shape);
// The numpy broadcast of two shapes, or the shape-mismatch error naming `op`.
Shape broadcast_shapes(std::string_view op, const Shape& a, const Shape& b);

// ---- parallel loops -------------------------------------------------------

// Splits [0, n) over the process-wide pool in ranges of at least `grain`;
// small loops run on the caller.
template <typename F>
void parallel_for(std::size_t n, std::size_t grain, F&& body) {
    if (n == 0) return;
    auto& pool = runtime::parallel_pool();
    grain = std::max<std::size_t>(1, grain);
    if (n <= grain || pool.threads() == 1 || runtime::ParallelPool::on_pool_thread()) {
        body(std::size_t{0}, n);
        return;
    }
    // A few ranges per thread keeps the load even without many dispatches.
    const std::size_t target = pool.threads() * 4;
    const std::size_t chunk = std::max(grain, (n + target - 1) / target);
    pool.for_ranges(n, chunk, [&](std::size_t b, std::size_t e) { body(b, e); });
}

// Grain in items for loops whose items each cost about `work` element
// operations.
inline std::size_t grain_for(std::size_t work) {
    constexpr std::size_t kMinWork = 1 << 15;
    return std::max<std::size_t>(1, kMinWork / std::max<std::size_t>(1, work));
}

// ---- 16-bit floats --------------------------------------------------------

inline float bf16_to_f32(std::uint16_t b) {
    const std::uint32_t u = std::uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline std::uint16_t f32_to_bf16(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) return std::uint16_t((u >> 16) | 0x40);  // quiet NaN
    const std::uint32_t rounding = 0x7fffu + ((u >> 16) & 1u);
    return std::uint16_t((u + rounding) >> 16);
}
inline float f16_to_f32(std::uint16_t h) { return _cvtsh_ss(h); }
// The hardware conversion rounds to nearest even and quiets NaN.
inline std::uint16_t f32_to_f16(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

float f8e4m3_to_f32(std::uint8_t v);
std::uint8_t f32_to_f8e4m3(float f);
float f8e8m0_to_f32(std::uint8_t v);
std::uint8_t f32_to_f8e8m0(float f);

// Bulk conversions between a dtype and F32 (every dtype but the F8 ones is
// supported both ways; F8 ones too, element by element).
void to_f32(const void* src, DType dtype, float* dst, std::size_t n);
void from_f32(const float* src, void* dst, DType dtype, std::size_t n);

// ---- dtype dispatch -------------------------------------------------------

template <typename T>
struct Tag {
    using type = T;
};

// Calls f(Tag<T>{}) with the host type of `dtype`; F8 types are refused.
template <typename F>
decltype(auto) visit(DType dtype, std::string_view op, F&& f) {
    switch (dtype) {
        case DType::U8: return f(Tag<std::uint8_t>{});
        case DType::U32: return f(Tag<std::uint32_t>{});
        case DType::I16: return f(Tag<std::int16_t>{});
        case DType::I32: return f(Tag<std::int32_t>{});
        case DType::I64: return f(Tag<std::int64_t>{});
        case DType::BF16: return f(Tag<bf16>{});
        case DType::F16: return f(Tag<f16>{});
        case DType::F32: return f(Tag<float>{});
        case DType::F64: return f(Tag<double>{});
        default: throw_unsupported_dtype(op, dtype);
    }
}

template <typename T>
inline constexpr bool is_half_v = std::is_same_v<T, bf16> || std::is_same_v<T, f16>;

// Reads an index of any integer dtype at position i.
inline std::int64_t read_index(const void* data, DType dtype, std::size_t i) {
    switch (dtype) {
        case DType::U8: return static_cast<const std::uint8_t*>(data)[i];
        case DType::U32: return static_cast<const std::uint32_t*>(data)[i];
        case DType::I16: return static_cast<const std::int16_t*>(data)[i];
        case DType::I32: return static_cast<const std::int32_t*>(data)[i];
        case DType::I64: return static_cast<const std::int64_t*>(data)[i];
        default: throw_unsupported_dtype("index", dtype);
    }
}
// The whole index tensor as int64 (contiguous, row-major).
std::vector<std::int64_t> index_values(std::string_view op, const Tensor& ids);

// ---- allocation and copies ------------------------------------------------

// A new contiguous, uninitialised tensor.
inline Tensor empty(const Shape& shape, DType dtype) {
    return Tensor(Storage::allocate(dtype, shape.elem_count()), Layout(shape));
}
inline Tensor empty_zeroed(const Shape& shape, DType dtype) {
    return Tensor(Storage::allocate(dtype, shape.elem_count(), true), Layout(shape));
}
template <typename T>
T* out_data(const Tensor& t) {
    return reinterpret_cast<T*>(t.storage().mutable_data() + t.layout().start_offset() * sizeof(T));
}
template <typename T>
const T* in_data(const Tensor& t) {
    return reinterpret_cast<const T*>(t.storage().data() + t.layout().start_offset() * sizeof(T));
}

// Copies the elements of a strided layout into `dst` in row-major order.
void copy_strided(const std::byte* src, const Layout& layout, std::size_t elem_size, std::byte* dst);
// Copies src into the region of a buffer described by `dst` (same shape as
// src; src may be broadcast).
void copy_into(const Tensor& src, std::byte* dst_base, const Layout& dst);
// Contiguous F32 copy (or the tensor itself when it already is one).
Tensor contiguous_f32(const Tensor& t);

// ---- row plans for element-wise loops --------------------------------------

// Axes of a shape that several operands (all broadcast to it) traverse,
// merged where every operand is contiguous across them; the last axis is the
// inner loop.
template <std::size_t N>
struct RowPlan {
    std::vector<std::size_t> outer_dims;                 // outermost first
    std::vector<std::array<std::size_t, N>> outer_strides;
    std::size_t inner = 1;
    std::array<std::size_t, N> inner_stride{};
    std::array<std::size_t, N> base{};  // start offsets
    std::size_t rows = 1;

    std::array<std::size_t, N> row_offsets(std::size_t row) const {
        std::array<std::size_t, N> off = base;
        for (std::size_t d = outer_dims.size(); d-- > 0;) {
            const std::size_t i = row % outer_dims[d];
            row /= outer_dims[d];
            for (std::size_t k = 0; k < N; ++k) off[k] += i * outer_strides[d][k];
        }
        return off;
    }
};

// `layouts` must all have `shape` (broadcast beforehand).
template <std::size_t N>
RowPlan<N> plan_rows(const Shape& shape, const std::array<const Layout*, N>& layouts) {
    RowPlan<N> plan;
    std::vector<std::size_t> dims;
    std::vector<std::array<std::size_t, N>> strides;
    for (std::size_t d = 0; d < shape.rank(); ++d) {
        if (shape[d] == 1) continue;
        std::array<std::size_t, N> s{};
        for (std::size_t k = 0; k < N; ++k) s[k] = layouts[k]->strides()[d];
        if (!dims.empty()) {
            bool mergeable = true;
            for (std::size_t k = 0; k < N; ++k)
                if (strides.back()[k] != s[k] * shape[d]) mergeable = false;
            if (mergeable) {
                dims.back() *= shape[d];
                strides.back() = s;
                continue;
            }
        }
        dims.push_back(shape[d]);
        strides.push_back(s);
    }
    for (std::size_t k = 0; k < N; ++k) plan.base[k] = layouts[k]->start_offset();
    if (!dims.empty()) {
        plan.inner = dims.back();
        plan.inner_stride = strides.back();
        dims.pop_back();
        strides.pop_back();
    }
    plan.outer_dims = std::move(dims);
    plan.outer_strides = std::move(strides);
    plan.rows = 1;
    for (std::size_t d : plan.outer_dims) plan.rows *= d;
    if (shape.elem_count() == 0) plan.rows = 0;
    return plan;
}

// Runs body(offsets, inner_strides, len) over every row, splitting long rows
// into pieces, in parallel.
template <std::size_t N, typename F>
void for_each_row(const RowPlan<N>& plan, F&& body) {
    constexpr std::size_t kPiece = 1 << 14;
    const std::size_t pieces = plan.inner > kPiece ? (plan.inner + kPiece - 1) / kPiece : 1;
    const std::size_t piece_len = pieces == 1 ? plan.inner : kPiece;
    const std::size_t items = plan.rows * pieces;
    parallel_for(items, grain_for(piece_len), [&](std::size_t b, std::size_t e) {
        for (std::size_t item = b; item < e; ++item) {
            const std::size_t row = item / pieces;
            const std::size_t piece = item % pieces;
            auto off = plan.row_offsets(row);
            const std::size_t start = piece * piece_len;
            const std::size_t len = std::min(piece_len, plan.inner - start);
            for (std::size_t k = 0; k < N; ++k) off[k] += start * plan.inner_stride[k];
            body(off, plan.inner_stride, len);
        }
    });
}

}  // namespace tensor::detail
