#include "lib/crate_networking/content/responses.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<ContentResponse>& json_description(const ContentResponse*) {
    static const json::Record<ContentResponse> r("ContentResponse", {
        json::field("code", &ContentResponse::code),
        json::field("message", &ContentResponse::message),
        json::field("song_providers", &ContentResponse::song_providers),
    });
    return r;
}

const json::Record<SongProviderResponse>& json_description(const SongProviderResponse*) {
    static const json::Record<SongProviderResponse> r("SongProviderResponse", {
        json::field("code", &SongProviderResponse::code),
        json::field("message", &SongProviderResponse::message),
        json::field("song_provider", &SongProviderResponse::song_provider),
        json::field("votes", &SongProviderResponse::votes),
    });
    return r;
}

ContentResponse deserialize_content_response(std::string_view body) { return json::read<ContentResponse>(body); }
SongProviderResponse deserialize_song_provider_response(std::string_view body) {
    return json::read<SongProviderResponse>(body);
}

std::string serialize_content_response(const ContentResponse& response) {
    return json::write(json::kind<ContentResponse>(), response);
}
std::string serialize_song_provider_response(const SongProviderResponse& response) {
    return json::write(json::kind<SongProviderResponse>(), response);
}

}  // namespace crate_networking
