#pragma once
// Quantised tensors: values packed in GGML blocks along the last axis.
//
//   #include "platform/tensor/quantized/qtensor.hpp"
//   #include "platform/tensor/quantized/qmatmul.hpp"
//   using namespace tensor;
//
//   QTensor q = QTensor::quantize(w, GgmlDType::Q4K);        // w: [n, k] float
//   QTensor qi = QTensor::quantize(w, GgmlDType::Q4K, &imp); // importance per column
//   Tensor back = q.dequantize();                             // F32 [n, k]
//   Tensor half = q.dequantize(DType::F16);
//   std::span<const std::byte> raw = q.bytes();               // the blocks as stored
//   QTensor r = QTensor::from_bytes(GgmlDType::Q4K, {n, k}, raw.data(), raw.size());
//   Tensor y = qmatmul(x, q);                                 // x [..., k] -> [..., n]
//   std::vector<QTensor> experts = stacked.chunk(num_experts, 0);
//
// A QTensor is an immutable value; copies share the blocks (and any layout
// the products make of them).

#include "platform/tensor/quantized/ggml_dtype.hpp"
#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tensor {

namespace qdetail {
struct ProductLayouts;
}

class QTensor {
public:
    QTensor() = default;

    // Quantises a float tensor (F32, F16, BF16 or F64, any layout) of rank
    // at least 1 whose last axis is a multiple of the block size. With
    // `importance` (one non-negative weight per column, the last axis), the
    // blocks minimise the importance-weighted squared error.
    static QTensor quantize(const Tensor& t, GgmlDType dtype, const std::vector<float>* importance = nullptr);
    // Copies `size` bytes of blocks; `size` must be exactly what `shape` needs.
    static QTensor from_bytes(GgmlDType dtype, const Shape& shape, const void* data, std::size_t size,
                              const Device& device = Device::cpu());
    // Adopts a byte storage (owned, or a window into a mapped file) without
    // copying; its size must be exactly what `shape` needs.
    static QTensor from_storage(GgmlDType dtype, const Shape& shape, std::shared_ptr<const Storage> storage);

    bool defined() const { return storage_ != nullptr; }
    GgmlDType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    const std::vector<std::size_t>& dims() const { return shape_.dims(); }
    std::size_t rank() const { return shape_.rank(); }
    std::size_t elem_count() const { return shape_.elem_count(); }
    const Device& device() const;
    // The blocks, row after row (a row being the last axis).
    std::span<const std::byte> bytes() const;
    std::size_t size_in_bytes() const;
    const std::shared_ptr<const Storage>& storage() const { return storage_; }
    // Rows (product of the leading axes) and bytes per row.
    std::size_t rows() const;
    std::size_t row_bytes() const;

    // The values as a contiguous tensor of `dtype` (F32, F16 or BF16).
    Tensor dequantize(DType dtype = DType::F32) const;
    // The same values re-packed as `dtype` (dequantised, then quantised).
    QTensor requantize(GgmlDType dtype) const;

    // Consecutive pieces along `dim` (negative counts from the end). Pieces
    // of the outermost axis view the same blocks; others are copied. Along
    // the last axis each piece must hold whole blocks.
    std::vector<QTensor> split(const std::vector<std::size_t>& sizes, int dim) const;
    // `chunks` pieces of equal size; the axis must divide evenly.
    std::vector<QTensor> chunk(std::size_t chunks, int dim) const;
    // The same blocks under another shape with the same last axis and the
    // same element count ({e * n, k} <-> {e, n, k}).
    QTensor reshape(const Shape& shape) const;

private:
    friend struct qdetail::ProductLayouts;
    QTensor(GgmlDType dtype, Shape shape, std::shared_ptr<const Storage> storage);
    GgmlDType dtype_ = GgmlDType::F32;
    Shape shape_;
    std::shared_ptr<const Storage> storage_;  // U8 bytes
    // Layouts of the same values made for the products on first use (the
    // stored blocks stay as they are).
    std::shared_ptr<qdetail::ProductLayouts> layouts_;
};

// Bytes that `shape` takes in blocks of `dtype`, or throws naming the shape
// when its last axis is not a multiple of the block size.
std::size_t ggml_storage_size(GgmlDType dtype, const Shape& shape);

// Row kernels over raw blocks, for other libraries' own loops. `n` is the
// number of values, a multiple of the block size.
void quantize_row(GgmlDType dtype, const float* src, void* dst, std::size_t n, const float* importance = nullptr);
void dequantize_row(GgmlDType dtype, const void* src, float* dst, std::size_t n);

}  // namespace tensor
