#pragma once
// The pieces of `quantize` and `load_from_artifacts` that are worth naming
// on their own: the per-layer targets, the pass's thread count, the shard
// writer and the per-layer reader.

#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"
#include "velto-nimbrel-quant/distributed/layers.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::isq {

// Bytes of records per shard file (10 GiB); a single larger record gets a
// shard of its own.
inline constexpr std::uint64_t kUqffShardLimit = std::uint64_t{10} << 30;

struct IsqTarget {
    tensor::Device device = tensor::Device::cpu();
    std::optional<IsqType> dtype;
};

// One target per entry, in list order: a topology entry for the entry's
// decoder layer decides type and device; else the run's type on the mapper's
// device for that layer (or the run's device).
std::vector<IsqTarget> isq_targets(const QuantizableLayers& layers, std::optional<IsqType> dtype,
                                   const tensor::Device& device, const topology::Topology* topology);

// 1 for the HQQ, AFQ and MXFP4 targets or when NIMBREL_ISQ_SINGLETHREAD is
// set to valid text; else the size of the processor pool.
std::size_t isq_thread_count(std::optional<IsqType> dtype);

struct UqffItem {
    std::string name;  // the position in decimal
    velto_nimbrel_quant::UqffBytes record;
};

// Groups the items (in position order) into shards of at most `limit` bytes
// of records and writes each as stem-N.uqff in `dir`, logging each shard.
void write_uqff_shards(const std::vector<UqffItem>& items, const std::filesystem::path& dir, const std::string& stem,
                       std::uint64_t limit = kUqffShardLimit);

// A record name as a position: digits after an optional "+", below 2^64;
// else "Name should be parseable as usize".
std::uint64_t parse_artifact_position(std::string_view name);

using ArtifactMap = std::map<std::uint64_t, std::span<const std::uint8_t>>;

// Replaces the layer in `slot` with the one its record holds, keeping the
// placeholder's parallel role; a position without a record leaves it alone.
void uqff_layer_loader(std::uint64_t position, QuantMethodHandle& slot, const ArtifactMap& artifacts,
                       const tensor::Device& device, const velto_nimbrel_quant::Comm& comm,
                       const velto_nimbrel_quant::QuantizeOntoGuard& guard);

}  // namespace velto_nimbrel_core::pipeline::isq
