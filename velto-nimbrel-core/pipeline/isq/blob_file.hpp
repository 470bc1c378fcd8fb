#pragma once
// Named byte blobs as one safetensors file: each blob a "U8" tensor of one
// dimension, names in byte order ("10" before "2"), data back to back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velto_nimbrel_core::pipeline::isq {

// Header length limit of the format, spaces included.
inline constexpr std::size_t kMaxSafetensorsHeader = 100'000'000;

using NamedBlob = std::pair<std::string, std::span<const std::uint8_t>>;

// The blobs are only read, never copied. Written through a temporary file
// beside `path` and a rename: a failed write leaves no file behind.
void serialize_tensors_to_file(std::vector<NamedBlob> blobs,
                               const std::optional<std::map<std::string, std::string>>& metadata,
                               const std::filesystem::path& path);

// The header the file opens with (length word excluded), padded with spaces.
std::string blob_file_header(const std::vector<NamedBlob>& sorted,
                             const std::optional<std::map<std::string, std::string>>& metadata);

// Writes `parts` one after another to a temporary file, then renames it over `path`.
void write_parts_atomic(const std::filesystem::path& path, const std::vector<std::span<const std::uint8_t>>& parts);

}  // namespace velto_nimbrel_core::pipeline::isq
