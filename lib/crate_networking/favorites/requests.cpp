#include "lib/crate_networking/favorites/requests.hpp"

#include "lib/crate_networking/error/api_error.hpp"
#include "lib/crate_networking/favorites/audio_files_response.hpp"
#include "lib/crate_networking/favorites/responses.hpp"
#include "lib/crate_networking/network/answer.hpp"

#include "platform/log/log.hpp"

namespace crate_networking::favorites {

namespace {

constexpr std::string_view kLogTarget = "crate_networking::favorites";

network::BackendRequest request(http::Method method, std::string_view path, std::string_view access_token,
                                network::AnswerWriter answer, std::string log) {
    network::BackendRequest r;
    r.method = method;
    r.path = path;
    r.bearer = std::string(access_token);
    r.answer = answer;
    r.log_target = kLogTarget;
    r.log = std::move(log);
    return r;
}

}  // namespace

network::BackendRequest list_favorites(std::string_view access_token) {
    return request(http::Method::Get, "api/v1/favorite-audio-files", access_token,
                   network::answer_of<AudioFilesResponse>, "Getting favorites.");
}

network::BackendRequest add_favorite(std::string_view audio_file_id, std::string_view access_token) {
    network::BackendRequest r =
        request(http::Method::Post, "api/v1/favorite-audio-files", access_token,
                network::answer_of<ToggleFavoriteResponse>, fmt::format("Adding favorite: {}", debug_quote(audio_file_id)));
    r.body = network::json_body({{"id", audio_file_id}});
    return r;
}

network::BackendRequest remove_favorite(std::string_view audio_file_id, std::string_view access_token) {
    if (audio_file_id.empty()) {
        PV_ERROR("Cannot remove a favorite without an audio file id.");
        throw ApiError(ApiErrorCode::InvalidParams);
    }
    network::BackendRequest r = request(http::Method::Delete, "api/v1/favorite-audio-files/{audioId}", access_token,
                                        network::answer_of<ToggleFavoriteResponse>,
                                        fmt::format("Removing favorite: {}", debug_quote(audio_file_id)));
    r.placeholder = "{audioId}";
    r.segment = std::string(audio_file_id);
    return r;
}

}  // namespace crate_networking::favorites
