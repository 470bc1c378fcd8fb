// Layers read back from UQFF records, bare or in the role of their placeholder.

#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "velto-nimbrel-quant/unquantized/unquantized.hpp"
#include "velto-nimbrel-quant/uqff.hpp"
#include "platform/base/error.hpp"

namespace velto_nimbrel_quant {

using tensor::Tensor;

namespace {

QuantizedSerdeType kind_of(std::span<const std::uint8_t> record) {
    if (record.size() < 5) base::fail("failed to fill whole buffer");
    return quantized_serde_type_from_index(record[4]);
}

// The kinds whose readers this build does not have yet.
[[noreturn]] void no_reader(QuantizedSerdeType kind) {
    static constexpr const char* kNames[] = {"gguf", "unquant-linear", "hqq", "fp8-linear", "afq-layer",
                                             "f8q8-linear", "mxfp4-layer"};
    base::fail("UQFF records of kind {} ({}) cannot be read in this build", static_cast<int>(kind),
               kNames[static_cast<int>(kind)]);
}

}  // namespace

QuantMethodHandle deserialize_uqff_layer(std::span<const std::uint8_t> record, const tensor::Device& device,
                                         const QuantizeOntoGuard& guard) {
    switch (const QuantizedSerdeType kind = kind_of(record)) {
    case QuantizedSerdeType::Gguf: return GgufMatMul::deserialize(record, device, guard);
    case QuantizedSerdeType::Unquant: return UnquantLinear::deserialize(record, device, guard);
    default: no_reader(kind);
    }
}

std::pair<QuantMethodHandle, std::optional<Tensor>> deserialize_uqff_layer_with_external_bias(
    std::span<const std::uint8_t> record, const tensor::Device& device, const QuantizeOntoGuard& guard) {
    switch (const QuantizedSerdeType kind = kind_of(record)) {
    case QuantizedSerdeType::Gguf: return GgufMatMul::deserialize_with_external_bias(record, device, guard);
    case QuantizedSerdeType::Unquant: return UnquantLinear::deserialize_with_external_bias(record, device, guard);
    // An MXFP4 reader must hand its bias back apart so that the wrapper adds it once.
    default: no_reader(kind);
    }
}

QuantMethodHandle ColumnParallelLayer::deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                                   const Comm&, const QuantizeOntoGuard& guard) {
    auto [inner, bias] = deserialize_uqff_layer_with_external_bias(record, device, guard);
    return std::make_shared<ColumnParallelLayer>(std::move(inner), std::move(bias));
}

QuantMethodHandle RowParallelLayer::deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                                const Comm&, const QuantizeOntoGuard& guard) {
    auto [inner, bias] = deserialize_uqff_layer_with_external_bias(record, device, guard);
    return std::make_shared<RowParallelLayer>(std::move(inner), std::move(bias));
}

QuantMethodHandle ReplicatedLayer::deserialize(std::span<const std::uint8_t> record, const tensor::Device& device,
                                               const Comm&, const QuantizeOntoGuard& guard) {
    return std::make_shared<ReplicatedLayer>(deserialize_uqff_layer(record, device, guard));
}

}  // namespace velto_nimbrel_quant
