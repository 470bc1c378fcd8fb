// Filling a model built with placeholders from a UQFF artefact set.

#include "velto-nimbrel-core/pipeline/isq/progress_bar.hpp"
#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-core/pipeline/isq/uqff.hpp"
#include "velto-nimbrel-core/topology/topology.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/tensor/safetensors.hpp"

#include <chrono>

namespace velto_nimbrel_core::pipeline::isq {

namespace {

constexpr std::string_view kLogTarget = "velto_nimbrel_core::pipeline::isq";
using velto_nimbrel_quant::Comm;
using velto_nimbrel_quant::ParallelLayerKind;
using velto_nimbrel_quant::QuantizeOntoGuard;

[[noreturn]] void bad_name() { base::fail("Name should be parseable as usize"); }

}  // namespace

std::uint64_t parse_artifact_position(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) bad_name();
    std::uint64_t v = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') bad_name();
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v)) bad_name();
    }
    return v;
}

void uqff_layer_loader(std::uint64_t position, QuantMethodHandle& slot, const ArtifactMap& artifacts,
                       const tensor::Device& device, const Comm& comm, const QuantizeOntoGuard& guard) {
    const auto it = artifacts.find(position);
    if (it == artifacts.end()) return;
    const std::span<const std::uint8_t> record = it->second;
    QuantMethodHandle next;
    switch (slot->parallel_kind().value_or(static_cast<ParallelLayerKind>(0xFF))) {
    case ParallelLayerKind::Column:
        next = velto_nimbrel_quant::ColumnParallelLayer::deserialize(record, device, comm, guard);
        break;
    case ParallelLayerKind::Row:
        next = velto_nimbrel_quant::RowParallelLayer::deserialize(record, device, comm, guard);
        break;
    case ParallelLayerKind::Replicated:
        next = velto_nimbrel_quant::ReplicatedLayer::deserialize(record, device, comm, guard);
        break;
    default: next = velto_nimbrel_quant::deserialize_uqff_layer(record, device, guard);
    }
    slot = std::move(next);
}

void QuantizableModel::load_from_artifacts(const tensor::Device& device, const topology::Topology* topology,
                                           bool silent, const std::vector<std::filesystem::path>& artifacts) {
    const QuantizableLayers list = quantizable_layers();
    const std::size_t n = list.layers.size();
    std::vector<tensor::Device> devices;
    std::vector<Comm> comms;
    devices.reserve(n);
    comms.reserve(n);
    for (const QuantizableLayer& e : list.layers) {
        tensor::Device d = device;
        if (e.layer) {
            if (topology) {
                const auto& entries = topology->layers;
                if (*e.layer < entries.size() && entries[*e.layer] && entries[*e.layer]->device)
                    d = *entries[*e.layer]->device;
            } else if (list.mapper) {
                if (auto mapped = list.mapper->layer_device(*e.layer, false)) d = *mapped;
            }
        }
        devices.push_back(d);
        comms.push_back(list.mapper ? Comm(list.mapper->layer_comm(e.layer.value_or(0))) : Comm());
    }

    std::vector<tensor::MmapedSafetensors> files;
    files.reserve(artifacts.size());
    for (const auto& path : artifacts) files.emplace_back(path);
    ArtifactMap map;
    for (const auto& f : files)
        for (const std::string& name : f.names()) {
            const tensor::SafetensorsView v = f.view(name);
            map[parse_artifact_position(name)] = {reinterpret_cast<const std::uint8_t*>(v.data), v.bytes};
        }
    if (map.size() != n)
        base::fail("Number of artifacts ({}) does not match the number of ISQ layers ({})", map.size(), n);

    std::optional<ConsoleBar> bar;
    if (!silent) bar.emplace(map.size(), kUqffFilled, kUqffEmpty);
    const auto start = std::chrono::steady_clock::now();
    const QuantizeOntoGuard guard;
    runtime::parallel_pool().for_each(n, [&](std::size_t k) {
        if (bar) bar->inc();
        uqff_layer_loader(k, *list.layers[k].slot, map, devices[k], comms[k], guard);
    });

    const QuantizableLayers after = quantizable_layers();
    for (std::size_t k = 0; k < after.layers.size(); ++k) {
        if ((*after.layers[k].slot)->name() != "dummy") continue;
        const auto& layer = after.layers[k].layer;
        base::fail("DummyLayer not replaced at index {}, layer {} after load_from_artifacts", k,
                   layer ? fmt::format("Some({})", *layer) : std::string("None"));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PV_INFO("Loaded in-situ quantization artifacts into {} total tensors. Took {:.2f}s", n, secs);
}

}  // namespace velto_nimbrel_core::pipeline::isq
