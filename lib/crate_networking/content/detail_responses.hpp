#pragma once
// The answers about one audio file, a quorum request, and a search.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/content/song_provider.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace crate_networking {

struct AudioFileResponse {
    std::int32_t code = 0;
    std::string message;
    AudioFile audio_file;
};

// The answer of a quorum request: the song provider as it stands afterwards.
struct SplitResponse {
    std::int32_t code = 0;
    std::string message;
    SongProvider song_provider;
};

struct SearchResponse {
    std::int32_t code = 0;
    std::string message;
    std::vector<SongProvider> results;
};

const json::Record<AudioFileResponse>& json_description(const AudioFileResponse*);
const json::Record<SplitResponse>& json_description(const SplitResponse*);
const json::Record<SearchResponse>& json_description(const SearchResponse*);

}  // namespace crate_networking
