#pragma once
// The favourite audio files of the signed-in user on the backend (log target
// crate_networking::favorites). See network/backend_request.hpp.

#include "lib/crate_networking/network/backend_request.hpp"

#include <string_view>

namespace crate_networking::favorites {

// GET api/v1/favorite-audio-files; AudioFilesResponse.
network::BackendRequest list_favorites(std::string_view access_token);
// POST api/v1/favorite-audio-files {"id"}; ToggleFavoriteResponse.
network::BackendRequest add_favorite(std::string_view audio_file_id, std::string_view access_token);
// DELETE api/v1/favorite-audio-files/{audioId}; ToggleFavoriteResponse.
// An empty id would name the whole collection: refused with ApiError
// InvalidParams before anything is sent.
network::BackendRequest remove_favorite(std::string_view audio_file_id, std::string_view access_token);

}  // namespace crate_networking::favorites
