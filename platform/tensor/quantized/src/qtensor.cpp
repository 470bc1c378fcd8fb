// Quantised tensors: construction, quantisation, dequantisation, splits.

#include "platform/tensor/quantized/qtensor.hpp"

#include "platform/tensor/quantized/src/kernels.hpp"
#include "platform/tensor/quantized/src/row_groups.hpp"

#include "platform/base/error.hpp"
#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <immintrin.h>

namespace tensor {

namespace {

// Rows per task so that each handles about 256 KiB of values.
// One row of F16, BF16 or F64 values as F32.
void widen_row(DType src, const std::byte* row, float* y, std::size_t n) {
    if (src == DType::BF16) {
        const auto* h = reinterpret_cast<const std::uint16_t*>(row);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t u = std::uint32_t(h[i]) << 16;
            std::memcpy(y + i, &u, 4);
        }
    } else if (src == DType::F16) {
        const auto* h = reinterpret_cast<const std::uint16_t*>(row);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
        for (; i < n; ++i) y[i] = _cvtsh_ss(h[i]);
    } else {
        const auto* d = reinterpret_cast<const double*>(row);
        for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(d[i]);
    }
}

std::size_t row_grain(std::size_t row_values) { return std::max<std::size_t>(1, (64 * 1024) / std::max<std::size_t>(1, row_values)); }

void require_blocks(GgmlDType dtype, const Shape& shape, std::string_view what) {
    if (shape.rank() == 0) base::fail("cannot {} a rank-0 tensor as {}: quantised tensors have at least one axis", what, ggml_dtype_name(dtype));
    const std::size_t k = shape.dims().back();
    const std::size_t bs = ggml_block_size(dtype);
    if (k % bs != 0)
        base::fail("cannot {} a tensor of shape {} as {}: its last dimension {} is not a multiple of the block size {}",
                   what, shape.to_string(), ggml_dtype_name(dtype), k, bs);
}

}  // namespace

std::size_t ggml_storage_size(GgmlDType dtype, const Shape& shape) {
    require_blocks(dtype, shape, "store");
    const std::size_t k = shape.dims().back();
    std::size_t rows = 1;
    for (std::size_t i = 0; i + 1 < shape.rank(); ++i) {
        if (__builtin_mul_overflow(rows, shape[i], &rows)) base::fail("quantised tensor of shape {} is too large", shape.to_string());
    }
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(rows, ggml_row_bytes(dtype, k), &bytes))
        base::fail("quantised tensor of shape {} is too large", shape.to_string());
    return bytes;
}

void quantize_row(GgmlDType dtype, const float* src, void* dst, std::size_t n, const float* importance) {
    qdetail::quantize_blocks(dtype, src, dst, n, importance);
}

void dequantize_row(GgmlDType dtype, const void* src, float* dst, std::size_t n) {
    qdetail::dequantize_blocks(dtype, src, dst, n);
}

QTensor::QTensor(GgmlDType dtype, Shape shape, std::shared_ptr<const Storage> storage)
    : dtype_(dtype), shape_(std::move(shape)), storage_(std::move(storage)),
      layouts_(std::make_shared<qdetail::ProductLayouts>()) {}

QTensor QTensor::quantize(const Tensor& t, GgmlDType dtype, const std::vector<float>* importance) {
    if (!t.defined()) base::panic("undefined tensor passed to quantize");
    if (!t.device().is_cpu()) base::fail("quantisation runs on the processor, the tensor is on {}", t.device().to_string());
    const DType src = t.dtype();
    if (src != DType::F32 && src != DType::F16 && src != DType::BF16 && src != DType::F64)
        base::fail("cannot quantize a tensor of dtype {} to {}: expected a float tensor", dtype_name(src), ggml_dtype_name(dtype));
    require_blocks(dtype, t.shape(), "quantize");
    const std::size_t k = t.shape().dims().back();
    if (importance && importance->size() != k)
        base::fail("importance vector of {} values does not match the {} columns of a tensor of shape {}",
                   importance->size(), k, t.shape().to_string());
    // Half-precision and F64 rows are widened one at a time, never the whole
    // tensor at once.
    const Tensor x = t.contiguous();
    const std::byte* xs = static_cast<const std::byte*>(x.raw_data());
    const std::size_t bytes = ggml_storage_size(dtype, t.shape());
    auto storage = Storage::allocate(DType::U8, bytes);
    std::byte* out = storage->mutable_data();
    qdetail::advise_large_pages(out, bytes);
    const std::size_t rows = k == 0 ? 0 : x.elem_count() / k;
    const std::size_t rb = ggml_row_bytes(dtype, k);
    const std::size_t xb = k * dtype_size(src);
    const float* imp = importance ? importance->data() : nullptr;
    runtime::parallel_pool().for_ranges(rows, row_grain(k), [&](std::size_t b, std::size_t e) {
        std::vector<float> wide(src == DType::F32 ? 0 : k);
        for (std::size_t r = b; r < e; ++r) {
            const std::byte* row = xs + r * xb;
            const float* f = src == DType::F32 ? reinterpret_cast<const float*>(row) : wide.data();
            if (src != DType::F32) widen_row(src, row, wide.data(), k);
            qdetail::quantize_blocks(dtype, f, out + r * rb, k, imp);
        }
    });
    return QTensor(dtype, t.shape(), std::move(storage));
}

QTensor QTensor::from_bytes(GgmlDType dtype, const Shape& shape, const void* data, std::size_t size,
                            const Device& device) {
    require_available(device);
    const std::size_t need = ggml_storage_size(dtype, shape);
    if (size != need)
        base::fail("{} tensor of shape {} takes {} bytes, {} were given", ggml_dtype_name(dtype), shape.to_string(), need, size);
    auto storage = Storage::allocate(DType::U8, size, false, device);
    qdetail::advise_large_pages(storage->mutable_data(), size);
    if (size > 0) std::memcpy(storage->mutable_data(), data, size);
    return QTensor(dtype, shape, std::move(storage));
}

QTensor QTensor::from_storage(GgmlDType dtype, const Shape& shape, std::shared_ptr<const Storage> storage) {
    if (!storage) base::panic("null storage passed to QTensor::from_storage");
    const std::size_t need = ggml_storage_size(dtype, shape);
    if (storage->size_in_bytes() != need)
        base::fail("{} tensor of shape {} takes {} bytes, its storage holds {}", ggml_dtype_name(dtype),
                   shape.to_string(), need, storage->size_in_bytes());
    return QTensor(dtype, shape, std::move(storage));
}

const Device& QTensor::device() const {
    static const Device cpu = Device::cpu();
    return storage_ ? storage_->device() : cpu;
}

std::span<const std::byte> QTensor::bytes() const {
    if (!storage_) return {};
    return {storage_->data(), storage_->size_in_bytes()};
}

std::size_t QTensor::size_in_bytes() const { return storage_ ? storage_->size_in_bytes() : 0; }

std::size_t QTensor::rows() const {
    if (rank() == 0) return 0;
    std::size_t n = 1;
    for (std::size_t i = 0; i + 1 < rank(); ++i) n *= shape_[i];
    return n;
}

std::size_t QTensor::row_bytes() const { return rank() == 0 ? 0 : ggml_row_bytes(dtype_, shape_.dims().back()); }

Tensor QTensor::dequantize(DType dtype) const {
    if (!defined()) base::panic("undefined quantised tensor passed to dequantize");
    if (dtype != DType::F32 && dtype != DType::F16 && dtype != DType::BF16)
        base::fail("cannot dequantize {} to {}: expected F32, F16 or BF16", ggml_dtype_name(dtype_), dtype_name(dtype));
    if (!device().is_cpu()) base::fail("no {} implementation for dequantize", device().to_string());
    auto out = Storage::allocate(DType::F32, elem_count());
    // An empty tensor has no rows to walk, however large its other dimensions.
    if (elem_count() > 0) {
        float* y = out->mutable_as<float>();
        const std::size_t k = shape_.dims().back();
        const std::size_t rb = row_bytes();
        const std::byte* src = storage_->data();
        runtime::parallel_pool().for_ranges(rows(), row_grain(k), [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) qdetail::dequantize_blocks(dtype_, src + r * rb, y + r * k, k);
        });
    }
    Tensor t(std::move(out), Layout(shape_));
    return dtype == DType::F32 ? t : t.to_dtype(dtype);
}

QTensor QTensor::requantize(GgmlDType dtype) const { return quantize(dequantize(), dtype); }

std::vector<QTensor> QTensor::split(const std::vector<std::size_t>& sizes, int dim) const {
    if (!defined()) base::panic("undefined quantised tensor passed to split");
    const std::size_t r = rank();
    const long d = dim < 0 ? static_cast<long>(r) + dim : dim;
    if (d < 0 || d >= static_cast<long>(r))
        base::fail("split dimension {} out of range for a quantised tensor of shape {}", dim, shape_.to_string());
    const std::size_t axis = static_cast<std::size_t>(d);
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    if (total != shape_[axis])
        base::fail("split sizes adding up to {} do not match dimension {} of extent {} of a quantised tensor of shape {}",
                   total, axis, shape_[axis], shape_.to_string());
    const bool last = axis + 1 == r;
    const std::size_t bs = ggml_block_size(dtype_);
    // The blocks as [outer][extent of the axis][unit]: a piece is a byte range
    // of every outer slice.
    std::size_t outer = 1;
    for (std::size_t i = 0; i < axis; ++i) outer *= shape_[i];
    std::size_t unit = 0;  // bytes per index along the axis (axis before the last)
    if (!last) {
        unit = row_bytes();
        for (std::size_t i = axis + 1; i + 1 < r; ++i) unit *= shape_[i];
    }
    auto piece_bytes = [&](std::size_t s) {
        if (!last) return s * unit;
        if (s % bs != 0)
            base::fail("cannot split {} tensor of shape {} into pieces of {} along its last axis: pieces must hold whole blocks of {}",
                       ggml_dtype_name(dtype_), shape_.to_string(), s, bs);
        return ggml_row_bytes(dtype_, s);
    };
    const std::size_t stride = piece_bytes(shape_[axis]);
    std::vector<QTensor> out;
    out.reserve(sizes.size());
    std::size_t offset = 0;
    for (std::size_t s : sizes) {
        std::vector<std::size_t> dims = shape_.dims();
        dims[axis] = s;
        Shape shape(std::move(dims));
        const std::size_t pb = piece_bytes(s);
        std::shared_ptr<const Storage> storage;
        if (outer == 1 || pb == 0) {
            storage = Storage::borrow(DType::U8, storage_->data() + (outer == 1 ? offset : 0), pb * outer,
                                      std::shared_ptr<const void>(storage_), storage_->device());
        } else {
            auto owned = Storage::allocate(DType::U8, pb * outer, false, storage_->device());
            for (std::size_t o = 0; o < outer; ++o)
                std::memcpy(owned->mutable_data() + o * pb, storage_->data() + o * stride + offset, pb);
            storage = std::move(owned);
        }
        const bool window = !storage->writable();
        out.push_back(QTensor(dtype_, std::move(shape), std::move(storage)));
        // A window into a mapped file's window is one too.
        if (window && layouts_->file_window.load(std::memory_order_relaxed)) qdetail::mark_file_window(out.back());
        offset += pb;
    }
    return out;
}

std::vector<QTensor> QTensor::chunk(std::size_t chunks, int dim) const {
    const std::size_t r = rank();
    const long d = dim < 0 ? static_cast<long>(r) + dim : dim;
    if (d < 0 || d >= static_cast<long>(r))
        base::fail("chunk dimension {} out of range for a quantised tensor of shape {}", dim, shape_.to_string());
    const std::size_t extent = shape_[static_cast<std::size_t>(d)];
    if (chunks == 0 || extent % chunks != 0)
        base::fail("cannot chunk dimension {} of extent {} of a quantised tensor of shape {} into {} equal pieces", d,
                   extent, shape_.to_string(), chunks);
    return split(std::vector<std::size_t>(chunks, extent / chunks), dim);
}

QTensor QTensor::reshape(const Shape& shape) const {
    if (shape.rank() == 0 || shape.elem_count() != elem_count() || shape.dims().back() != shape_.dims().back())
        base::fail("cannot reshape a quantised tensor of shape {} to {}: the element count and the last axis must stay",
                   shape_.to_string(), shape.to_string());
    // The same rows of the same length: the layouts made for the products hold.
    QTensor out(dtype_, shape, storage_);
    out.layouts_ = layouts_;
    return out;
}

}  // namespace tensor
