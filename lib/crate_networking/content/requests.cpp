#include "lib/crate_networking/content/requests.hpp"

#include "lib/crate_networking/content/detail_responses.hpp"
#include "lib/crate_networking/content/responses.hpp"
#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/network/answer.hpp"

#include <fmt/format.h>

namespace crate_networking::content {

namespace {

constexpr std::string_view kLogTarget = "crate_networking::content";
constexpr std::string_view kProviderId = "{providerId}";

network::BackendRequest request(http::Method method, std::string_view path, network::AnswerWriter answer) {
    network::BackendRequest r;
    r.method = method;
    r.path = path;
    r.answer = answer;
    r.log_target = kLogTarget;
    return r;
}

// The song-bridge calls name their song provider in the path, in decimal.
network::BackendRequest song_bridge(http::Method method, std::string_view path, std::int32_t song_provider_id,
                                    std::string_view access_token, network::AnswerWriter answer) {
    network::BackendRequest r = request(method, path, answer);
    r.placeholder = kProviderId;
    r.segment = std::to_string(song_provider_id);
    r.bearer = std::string(access_token);
    return r;
}

}  // namespace

std::string_view content_list_path(ContentList list) {
    switch (list) {
        case ContentList::Carousel: return "api/v1/carousel";
        case ContentList::ReadyToPlay: return "api/v1/ready-to-play";
        case ContentList::RecentlyVoted: return "api/v1/recently-voted";
        case ContentList::TopVoted: return "api/v1/top-votes";
        case ContentList::MyVotes: return "api/v1/my-votes";
    }
    return {};
}

network::BackendRequest content_list(ContentList list, std::int32_t limit, std::int32_t offset,
                                     std::optional<std::string_view> access_token) {
    network::BackendRequest r =
        request(http::Method::Get, content_list_path(list), network::answer_of<ContentResponse>);
    r.query = network::paging_query(limit, offset);
    if (access_token) r.bearer = std::string(*access_token);
    return r;
}

network::BackendRequest song_bridge_detail(std::string_view song_provider_id) {
    network::BackendRequest r = request(http::Method::Get, "api/v1/song-bridge/{providerId}/detail",
                                        network::answer_of<SongProviderResponse>);
    r.log = fmt::format("Song provider id: {}", debug_quote(song_provider_id));
    r.placeholder = kProviderId;
    r.segment = std::string(song_provider_id);
    return r;
}

network::BackendRequest song_bridge_vote(std::int32_t song_provider_id, VoteType vote_type,
                                         std::string_view access_token) {
    network::BackendRequest r = song_bridge(http::Method::Post, "api/v1/song-bridge/{providerId}/vote",
                                            song_provider_id, access_token, network::answer_of<SongProviderResponse>);
    r.log = fmt::format("Song provider id: {}", song_provider_id);
    r.body = network::json_body({{"vote_type", vote_type_name(vote_type)}, {"provider_id", song_provider_id}});
    return r;
}

network::BackendRequest song_bridge_quorum(std::int32_t song_provider_id, std::string_view access_token,
                                           std::optional<bool> bypass) {
    network::BackendRequest r = song_bridge(http::Method::Post, "api/v1/song-bridge/{providerId}/quorum",
                                            song_provider_id, access_token, network::answer_of<SplitResponse>);
    if (bypass) r.body = network::json_body({{"bypass", *bypass}});
    return r;
}

network::BackendRequest audio_file_detail(std::string_view audio_file_id, std::string_view access_token) {
    network::BackendRequest r =
        request(http::Method::Get, "api/v1/audio-file/{audioId}", network::answer_of<AudioFileResponse>);
    r.log = fmt::format("Getting audio info: {}", audio_file_id);
    r.placeholder = "{audioId}";
    r.segment = std::string(audio_file_id);
    r.bearer = std::string(access_token);
    return r;
}

network::BackendRequest search(std::string_view term) {
    network::BackendRequest r = request(http::Method::Get, "api/v1/search", network::answer_of<SearchResponse>);
    // The URL builder encodes the term once: it stays the one value of q.
    r.query = network::with(network::paging_query(10, 0), "q", std::string(term));
    return r;
}

}  // namespace crate_networking::content
