#pragma once
// Importance-matrix sources: the engine's own collected file (".cimatrix",
// little-endian: u64 count, then per entry u64 position, u8 present flag and,
// when present, u64 length and that many f32), the GGUF-convention file
// (".imatrix"), and the resolution of a run's source into `ImatrixData`.

#include "velto-nimbrel-core/pipeline/isq/quantizable_model.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::isq {

// The text after the last dot of the last component; none for a component
// without a dot, one whose only dot leads (".cimatrix"), "..", or no component.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Every count and length is checked against the bytes left before anything
// is allocated: a short file fails with "failed to fill whole buffer".
ImatrixData parse_collected_imatrix(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serialize_collected_imatrix(const ImatrixData& data);
ImatrixData load_collected_imatrix(const std::filesystem::path& path);
// Refuses an extension other than "cimatrix"; written through a temporary
// file and a rename.
void save_collected_imatrix(const ImatrixData& data, const std::filesystem::path& path);

// Name -> summed values divided by the call count (when not 0). `path` only
// names the file in messages.
std::map<std::string, std::vector<float>> parse_gguf_imatrix(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path);
std::map<std::string, std::vector<float>> load_gguf_imatrix(const std::filesystem::path& path);

// The run's importance data from its source (logging what it does).
ImatrixData resolve_imatrix_source(QuantizableModel& model, const ImatrixSource& source,
                                   IsqOrganization organization);

}  // namespace velto_nimbrel_core::pipeline::isq
