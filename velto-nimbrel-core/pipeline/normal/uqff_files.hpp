#pragma once
// UQFF artefact names: shorthands ("4", "q4k") to the repository's file, and
// one shard name to all shards of its set.

#include "platform/tensor/dtype.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline::normal {

// One file name per entry, in order.
std::vector<std::string> resolve_uqff_shorthands(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& repo_files);

// "<base>-0.uqff", "<base>-1.uqff", ... while listed; else the name alone.
std::vector<std::string> expand_uqff_shards(const std::string& name, const std::vector<std::string>& repo_files);

// The integer mean of the pack factors of every serialised layer in the UQFF
// files, for weights of `dtype`. Throws base::Error for a record shorter than
// its header, an unknown layer type, a kind this build cannot read, or files
// holding no tensor.
std::size_t uqff_pack_factor(const std::vector<std::filesystem::path>& files, tensor::DType dtype);

}  // namespace velto_nimbrel_core::pipeline::normal
