#pragma once
// The buffer behind one or more tensors: an aligned owned allocation, or a
// read-only window into memory that something else keeps alive (a memory-mapped
// weight file).

#include "platform/tensor/device.hpp"
#include "platform/tensor/dtype.hpp"

#include <cstddef>
#include <memory>

namespace tensor {

class Storage {
public:
    // An owned buffer of `elem_count` elements, 64-byte aligned; zero-filled
    // when `zeroed`, else uninitialised.
    static std::shared_ptr<Storage> allocate(DType dtype, std::size_t elem_count, bool zeroed = false,
                                             Device device = Device::cpu());
    // A read-only window over `bytes` bytes at `data`, kept valid by `owner`.
    static std::shared_ptr<Storage> borrow(DType dtype, const void* data, std::size_t bytes,
                                           std::shared_ptr<const void> owner, Device device = Device::cpu());

    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    DType dtype() const { return dtype_; }
    const Device& device() const { return device_; }
    std::size_t size_in_bytes() const { return bytes_; }
    std::size_t elem_count() const { return bytes_ * 8 / dtype_bits(dtype_); }
    bool writable() const { return owned_; }

    const std::byte* data() const { return data_; }
    // Panics on a read-only (borrowed) buffer.
    std::byte* mutable_data() const;

    template <typename T>
    const T* as() const { return reinterpret_cast<const T*>(data_); }
    template <typename T>
    T* mutable_as() const { return reinterpret_cast<T*>(mutable_data()); }

private:
    Storage() = default;
    DType dtype_ = DType::U8;
    Device device_;
    std::byte* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool owned_ = false;
    std::shared_ptr<const void> owner_;
};

}  // namespace tensor
