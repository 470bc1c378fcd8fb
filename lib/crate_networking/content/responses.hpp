#pragma once
// The envelopes of the content answers. Readers take a whole body and throw
// json::Error; writers give the compact JSON text the front end receives.

#include "lib/crate_networking/content/song_provider.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crate_networking {

struct ContentResponse {
    std::int32_t code = 0;
    std::string message;
    std::vector<SongProvider> song_providers;
};

struct SongProviderResponse {
    std::int32_t code = 0;
    std::string message;
    SongProvider song_provider;
    std::vector<SongProviderVote> votes;
};

const json::Record<ContentResponse>& json_description(const ContentResponse*);
const json::Record<SongProviderResponse>& json_description(const SongProviderResponse*);

ContentResponse deserialize_content_response(std::string_view body);
SongProviderResponse deserialize_song_provider_response(std::string_view body);

std::string serialize_content_response(const ContentResponse& response);
std::string serialize_song_provider_response(const SongProviderResponse& response);

}  // namespace crate_networking
