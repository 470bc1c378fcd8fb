#include "lib/crate_networking/favorites/audio_files_response.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<AudioFilesResponse>& json_description(const AudioFilesResponse*) {
    static const json::Record<AudioFilesResponse> r("AudioFilesResponse", {
        json::field("code", &AudioFilesResponse::code),
        json::field("message", &AudioFilesResponse::message),
        json::field("audio_files", &AudioFilesResponse::audio_files),
    });
    return r;
}

}  // namespace crate_networking
