#include "lib/crate_networking/favorites/responses.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<ToggleFavoriteResponse>& json_description(const ToggleFavoriteResponse*) {
    static const json::Record<ToggleFavoriteResponse> r("ToggleFavoriteResponse", {
        json::field("code", &ToggleFavoriteResponse::code),
        json::field("message", &ToggleFavoriteResponse::message),
        json::field("favorite_audio_files", &ToggleFavoriteResponse::favorite_audio_files),
    });
    return r;
}

ToggleFavoriteResponse deserialize_toggle_favorite_response(std::string_view body) {
    return json::read<ToggleFavoriteResponse>(body);
}

std::string serialize_toggle_favorite_response(const ToggleFavoriteResponse& response) {
    return json::write(json::kind<ToggleFavoriteResponse>(), response);
}

}  // namespace crate_networking
