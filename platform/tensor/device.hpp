#pragma once
// Where a tensor lives. Only the processor computes in this build; CUDA and
// Metal devices exist as values so that operations can refuse them by name.

#include <cstddef>
#include <string>

namespace tensor {

enum class DeviceKind : unsigned char { Cpu, Cuda, Metal };

class Device {
public:
    constexpr Device() = default;
    static constexpr Device cpu() { return Device(); }
    static constexpr Device cuda(std::size_t ordinal) { return Device(DeviceKind::Cuda, ordinal); }
    static constexpr Device metal(std::size_t ordinal) { return Device(DeviceKind::Metal, ordinal); }

    constexpr DeviceKind kind() const { return kind_; }
    constexpr std::size_t ordinal() const { return ordinal_; }
    constexpr bool is_cpu() const { return kind_ == DeviceKind::Cpu; }
    constexpr bool is_cuda() const { return kind_ == DeviceKind::Cuda; }
    constexpr bool is_metal() const { return kind_ == DeviceKind::Metal; }
    // Same kind and ordinal.
    constexpr bool same_device(const Device& other) const {
        return kind_ == other.kind_ && (kind_ == DeviceKind::Cpu || ordinal_ == other.ordinal_);
    }
    friend constexpr bool operator==(const Device& a, const Device& b) { return a.same_device(b); }

    // "cpu", "cuda:0", "metal:0".
    std::string to_string() const;

private:
    constexpr Device(DeviceKind kind, std::size_t ordinal) : kind_(kind), ordinal_(ordinal) {}
    DeviceKind kind_ = DeviceKind::Cpu;
    std::size_t ordinal_ = 0;
};

// Checks that a device can hold tensors in this build: the processor can;
// CUDA and Metal fail with "CUDA support not compiled" / "Metal support not compiled".
void require_available(const Device& device);

}  // namespace tensor
