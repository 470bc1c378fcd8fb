// Fuzzes the UQFF layer-record readers (bare and in each parallel role) and
// both importance-file readers: any input must be read or refused with
// base::Error, never crash or read past its end.

#include "velto-nimbrel-core/pipeline/isq/imatrix.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"
#include "velto-nimbrel-quant/gguf/gguf.hpp"
#include "platform/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

template <typename F>
void refused_or_read(F&& f) {
    try {
        f();
    } catch (const base::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace q = velto_nimbrel_quant;
    namespace isq = velto_nimbrel_core::pipeline::isq;
    // Copied so that reads past the end are caught by the sanitizer.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const q::QuantizeOntoGuard guard;
    const q::Comm comm;
    const auto cpu = tensor::Device::cpu();
    refused_or_read([&] { q::deserialize_uqff_layer(bytes, cpu, guard); });
    refused_or_read([&] { q::ColumnParallelLayer::deserialize(bytes, cpu, comm, guard); });
    refused_or_read([&] { q::RowParallelLayer::deserialize(bytes, cpu, comm, guard); });
    refused_or_read([&] { q::ReplicatedLayer::deserialize(bytes, cpu, comm, guard); });
    refused_or_read([&] { q::GgufMatMul::read_uqff_isq_type(bytes); });
    refused_or_read([&] { isq::parse_collected_imatrix(bytes); });
    refused_or_read([&] { isq::parse_gguf_imatrix(bytes, "fuzz.imatrix"); });
    return 0;
}
