#pragma once
// The catalogue endpoints of the backend (log target
// crate_networking::content): the song lists, one song provider with its
// votes, voting, quorum requests, one audio file and the search. See
// network/backend_request.hpp.

#include "lib/crate_networking/content/song_provider.hpp"
#include "lib/crate_networking/network/backend_request.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace crate_networking::content {

// The song lists, each GET with the paging pairs, answering a ContentResponse.
enum class ContentList { Carousel, ReadyToPlay, RecentlyVoted, TopVoted, MyVotes };

// "api/v1/carousel", "api/v1/ready-to-play", "api/v1/recently-voted",
// "api/v1/top-votes", "api/v1/my-votes".
std::string_view content_list_path(ContentList list);

// GET the list's path with limit and offset; the bearer token when given.
network::BackendRequest content_list(ContentList list, std::int32_t limit, std::int32_t offset,
                                     std::optional<std::string_view> access_token = std::nullopt);
// GET api/v1/song-bridge/{providerId}/detail; SongProviderResponse.
network::BackendRequest song_bridge_detail(std::string_view song_provider_id);
// POST api/v1/song-bridge/{providerId}/vote {"vote_type","provider_id"}; SongProviderResponse.
network::BackendRequest song_bridge_vote(std::int32_t song_provider_id, VoteType vote_type,
                                         std::string_view access_token);
// POST api/v1/song-bridge/{providerId}/quorum, with {"bypass"} only when
// given; SplitResponse.
network::BackendRequest song_bridge_quorum(std::int32_t song_provider_id, std::string_view access_token,
                                           std::optional<bool> bypass);
// GET api/v1/audio-file/{audioId}; AudioFileResponse.
network::BackendRequest audio_file_detail(std::string_view audio_file_id, std::string_view access_token);
// GET api/v1/search with limit 10, offset 0 and q = the term as typed;
// SearchResponse. Anonymous.
network::BackendRequest search(std::string_view term);

}  // namespace crate_networking::content
