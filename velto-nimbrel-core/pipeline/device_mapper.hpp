#pragma once
// What the input builders need of a model's layer-to-device mapper.

#include "platform/tensor/device.hpp"

#include <vector>

namespace velto_nimbrel_core {

class DeviceMapper {
public:
    virtual ~DeviceMapper() = default;
    // The distinct devices the model's layers are on, in order of first appearance.
    virtual std::vector<tensor::Device> unique_devices() const = 0;
};

// Every layer on one device.
class SingleDeviceMapper final : public DeviceMapper {
public:
    explicit SingleDeviceMapper(tensor::Device device = tensor::Device::cpu()) : device_(device) {}
    std::vector<tensor::Device> unique_devices() const override { return {device_}; }

private:
    tensor::Device device_;
};

}  // namespace velto_nimbrel_core
