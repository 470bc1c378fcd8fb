#pragma once
// Where the Hugging Face files of this user live.

#include "platform/base/error.hpp"

#include <filesystem>
#include <optional>

namespace velto_nimbrel_core::pipeline::hf {

// No profile folder could be found.
class HomeDirectoryMissing : public base::Error {
public:
    HomeDirectoryMissing() : base::Error("No home directory.") {}
};

// HF_HOME when set and valid UTF-8, else ~/.cache/huggingface; created with
// its parents (a failure is logged, the path still returned).
std::filesystem::path hf_home_dir();

// HF_HUB_CACHE when set and valid UTF-8 (empty included), else
// hf_home_dir()/hub; created like hf_home_dir. Nothing only when neither
// can be found.
std::optional<std::filesystem::path> hf_hub_cache_dir();

}  // namespace velto_nimbrel_core::pipeline::hf
