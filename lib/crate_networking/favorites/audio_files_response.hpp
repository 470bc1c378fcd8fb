#pragma once
// The answer of listing the favourite audio files.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace crate_networking {

struct AudioFilesResponse {
    std::int32_t code = 0;
    std::string message;
    std::vector<AudioFile> audio_files;
};

const json::Record<AudioFilesResponse>& json_description(const AudioFilesResponse*);

}  // namespace crate_networking
