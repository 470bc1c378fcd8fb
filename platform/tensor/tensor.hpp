#pragma once
// The tensor type: an immutable, cheaply copied handle to a strided view of
// shared storage.
//
// Usage
//
//   #include "platform/tensor/tensor.hpp"   // Tensor, DType, Device, Shape, construction
//   #include "platform/tensor/ops.hpp"      // every operation (or one of its headers)
//   using namespace tensor;
//
//   Tensor x = from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3});   // F32 [2, 3]
//   Tensor z = zeros({4, 8}, DType::BF16);
//   Tensor r = randn({2, 3}, 0.0, 1.0);                           // unseeded
//   Generator g(42); Tensor u = rand({8}, 0.0, 1.0, DType::F32, &g);
//
//   // Views share storage and copy nothing:
//   Tensor row = x.narrow(0, 1, 1);          // [1, 3]
//   Tensor xt = x.t();                        // [3, 2], strided
//   Tensor h = y.reshape({b, t, heads, kInfer}).transpose(1, 2);
//   auto [b, t, c] = y.dims3();               // rank-checked
//
//   // Operations return new tensors and throw base::Error naming the
//   // operation and the shapes ("shape mismatch in add, lhs: [2, 3], rhs: [4]"):
//   Tensor s = softmax_last_dim(matmul(q, k.t()) * scale);
//   Tensor o = silu(gate) * up;               // broadcasting element-wise ops
//   Tensor n = rms_norm(x, weight, 1e-6f);
//   Tensor m = sum(x, {-1}, /*keepdim=*/true);
//   std::vector<float> host = o.to_dtype(DType::F32).to_vec<float>();
//
//   // Weights: memory-mapped, no copy.
//   MmapedSafetensors st(path);  Tensor w = st.load("model.embed.weight");
//
// Every operation accepts strided inputs. Only processor tensors compute; an
// operation on a CUDA or Metal tensor fails with "no cuda implementation for
// <op>" / "no metal implementation for <op>".

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"
#include "platform/tensor/shape.hpp"
#include "platform/tensor/storage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tensor {

// The extent reshape infers: x.reshape({b, t, heads, kInfer}).
inline constexpr std::size_t kInfer = static_cast<std::size_t>(-1);

class Tensor {
public:
    // A null handle: only assignment, `defined()` and destruction are allowed.
    Tensor() = default;
    Tensor(std::shared_ptr<const Storage> storage, Layout layout);

    bool defined() const { return storage_ != nullptr; }
    DType dtype() const { return storage().dtype(); }
    const Device& device() const { return storage().device(); }
    const Layout& layout() const { return layout_; }
    const Shape& shape() const { return layout_.shape(); }
    const std::vector<std::size_t>& dims() const { return layout_.dims(); }
    const std::vector<std::size_t>& strides() const { return layout_.strides(); }
    std::size_t rank() const { return layout_.rank(); }
    // Extent of axis `dim`; negative counts from the end (-1: the last axis).
    std::size_t dim(int dim) const;
    std::size_t elem_count() const { return layout_.elem_count(); }
    bool is_contiguous() const { return layout_.is_contiguous(); }
    const Storage& storage() const;
    const std::shared_ptr<const Storage>& storage_ptr() const { return storage_; }
    // Whether both tensors view the same buffer.
    bool shares_storage(const Tensor& other) const { return storage_ == other.storage_; }

    // Rank-checked extents: `auto [b, t, c] = x.dims3();`.
    std::array<std::size_t, 1> dims1() const;
    std::array<std::size_t, 2> dims2() const;
    std::array<std::size_t, 3> dims3() const;
    std::array<std::size_t, 4> dims4() const;
    std::array<std::size_t, 5> dims5() const;

    // Views (no copy).
    Tensor narrow(int dim, std::size_t start, std::size_t len) const;
    std::vector<Tensor> chunk(std::size_t chunks, int dim) const;
    std::vector<Tensor> split(const std::vector<std::size_t>& sizes, int dim) const;
    // Element i along axis 0, with that axis removed.
    Tensor get(std::size_t i) const;
    // A contiguous tensor is re-viewed; a strided one is copied first. One
    // extent may be kInfer: it follows from the element count.
    Tensor reshape(const Shape& shape) const;
    Tensor transpose(int dim0, int dim1) const;
    // Swaps the last two axes.
    Tensor t() const;
    Tensor permute(const std::vector<int>& order) const;
    Tensor squeeze(int dim) const;
    Tensor unsqueeze(int dim) const;
    // Broadcasts to `shape` (axes of extent 1 or missing on the left grow).
    Tensor broadcast_as(const Shape& shape) const;
    Tensor expand(const Shape& shape) const { return broadcast_as(shape); }
    // Prepends `left` axes.
    Tensor broadcast_left(const Shape& left) const;
    // Merges axes start..end (inclusive) into one.
    Tensor flatten(int start, int end) const;
    Tensor flatten_from(int start) const { return flatten(start, -1); }
    Tensor flatten_all() const;
    // Windows of `size` elements every `step` along `dim`: that axis becomes
    // the window count and a new last axis of extent `size` is added.
    Tensor unfold(int dim, std::size_t size, std::size_t step) const;

    // Copies (or returns itself when nothing needs doing).
    Tensor contiguous() const;
    Tensor copy() const;
    // Conversion rounds to nearest even into F16 and BF16 and quiets NaN.
    Tensor to_dtype(DType dtype) const;
    Tensor to_device(const Device& device) const;

    // Host access; T must match the dtype exactly.
    template <typename T>
    std::vector<T> to_vec() const {
        std::vector<T> out(elem_count());
        copy_to_host(out.data(), dtype_of<T>);
        return out;
    }
    template <typename T>
    T to_scalar() const {
        T v{};
        copy_scalar_to_host(&v, dtype_of<T>);
        return v;
    }
    // The first element's address for kernels; the tensor must be on the
    // processor and of element type T.
    template <typename T>
    const T* data() const { return static_cast<const T*>(raw_data(dtype_of<T>)); }
    const void* raw_data() const;

private:
    Shape infer_extent(const Shape& shape) const;
    const void* raw_data(DType expected) const;
    void copy_to_host(void* out, DType expected) const;
    void copy_scalar_to_host(void* out, DType expected) const;
    std::shared_ptr<const Storage> storage_;
    Layout layout_;
};

// Construction. Unless noted, the result is F32 on the processor.
Tensor zeros(const Shape& shape, DType dtype = DType::F32, const Device& device = Device::cpu());
Tensor ones(const Shape& shape, DType dtype = DType::F32, const Device& device = Device::cpu());
Tensor full(double value, const Shape& shape, DType dtype = DType::F32, const Device& device = Device::cpu());
Tensor zeros_like(const Tensor& t);
Tensor ones_like(const Tensor& t);
Tensor full_like(const Tensor& t, double value);
// A rank-0 tensor.
Tensor scalar(double value, DType dtype = DType::F32);
// Copies `bytes` of host data of element type `dtype` into a new tensor.
Tensor from_bytes(const void* data, std::size_t bytes, DType dtype, const Shape& shape,
                  const Device& device = Device::cpu());
template <typename T>
Tensor from_vector(const std::vector<T>& values, const Shape& shape, const Device& device = Device::cpu()) {
    return from_bytes(values.data(), values.size() * sizeof(T), dtype_of<T>, shape, device);
}
// A rank-1 tensor of the values.
template <typename T>
Tensor from_vector(const std::vector<T>& values) {
    return from_bytes(values.data(), values.size() * sizeof(T), dtype_of<T>, Shape{values.size()});
}
// start, start + step, ... below `end` (above it for a negative step), each
// value computed as start + i * step.
Tensor arange(double start, double end, double step = 1.0, DType dtype = DType::I64);
// The same range in F32, each value made by adding `step` to the previous one
// in single precision (so rounding accumulates as in a float loop).
Tensor arange_f32_by_addition(float start, float end, float step);
// The n-by-n identity.
Tensor eye(std::size_t n, DType dtype = DType::F32);

}  // namespace tensor
