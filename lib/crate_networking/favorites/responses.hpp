#pragma once
// The answer of adding or removing a favourite audio file.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crate_networking {

struct ToggleFavoriteResponse {
    std::int32_t code = 0;
    std::string message;
    std::vector<AudioFile> favorite_audio_files;
};

const json::Record<ToggleFavoriteResponse>& json_description(const ToggleFavoriteResponse*);

ToggleFavoriteResponse deserialize_toggle_favorite_response(std::string_view body);
std::string serialize_toggle_favorite_response(const ToggleFavoriteResponse& response);

}  // namespace crate_networking
