#include "lib/crate_networking/content/detail_responses.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<AudioFileResponse>& json_description(const AudioFileResponse*) {
    static const json::Record<AudioFileResponse> r("AudioFileResponse", {
        json::field("code", &AudioFileResponse::code),
        json::field("message", &AudioFileResponse::message),
        json::field("audio_file", &AudioFileResponse::audio_file),
    });
    return r;
}

const json::Record<SplitResponse>& json_description(const SplitResponse*) {
    static const json::Record<SplitResponse> r("SplitResponse", {
        json::field("code", &SplitResponse::code),
        json::field("message", &SplitResponse::message),
        json::field("song_provider", &SplitResponse::song_provider),
    });
    return r;
}

const json::Record<SearchResponse>& json_description(const SearchResponse*) {
    static const json::Record<SearchResponse> r("SearchResponse", {
        json::field("code", &SearchResponse::code),
        json::field("message", &SearchResponse::message),
        json::field("results", &SearchResponse::results),
    });
    return r;
}

}  // namespace crate_networking
