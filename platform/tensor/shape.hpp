#pragma once
// Shapes and strided layouts.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace tensor {

// The extent of every axis, outermost first. A rank-0 shape is a scalar.
class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<std::size_t> dims) : dims_(dims) {}
    explicit Shape(std::vector<std::size_t> dims) : dims_(std::move(dims)) {}

    std::size_t rank() const { return dims_.size(); }
    const std::vector<std::size_t>& dims() const { return dims_; }
    std::size_t operator[](std::size_t i) const { return dims_[i]; }
    std::size_t elem_count() const;
    // Row-major strides (in elements) of a contiguous tensor of this shape.
    std::vector<std::size_t> contiguous_strides() const;

    // "[2, 3]".
    std::string to_string() const;
    friend bool operator==(const Shape& a, const Shape& b) { return a.dims_ == b.dims_; }

private:
    std::vector<std::size_t> dims_;
};

// Where the elements of a tensor sit in its storage: shape, strides in
// elements (0 for a broadcast axis) and the offset of the first element.
class Layout {
public:
    Layout() = default;
    explicit Layout(Shape shape, std::size_t start_offset = 0);
    Layout(Shape shape, std::vector<std::size_t> strides, std::size_t start_offset);

    const Shape& shape() const { return shape_; }
    const std::vector<std::size_t>& dims() const { return shape_.dims(); }
    const std::vector<std::size_t>& strides() const { return strides_; }
    std::size_t start_offset() const { return start_offset_; }
    std::size_t rank() const { return shape_.rank(); }
    std::size_t elem_count() const { return shape_.elem_count(); }

    // Row-major with no gaps (axes of extent 1 may have any stride).
    bool is_contiguous() const;
    // One past the largest element offset the layout reaches (0 when empty).
    std::size_t storage_extent() const;

private:
    Shape shape_;
    std::vector<std::size_t> strides_;
    std::size_t start_offset_ = 0;
};

}  // namespace tensor
