#pragma once
// Song providers (one song on one outside music service) and the votes on
// them.

#include "lib/crate_networking/content/artwork.hpp"
#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/content/user_info.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crate_networking {

// "youtube", "spotify", "apple".
enum class ProviderType { Youtube, Spotify, Apple };
// The audio status a song provider carries: "idle", "processing", "error", "done".
enum class ProviderAudioStatus { Idle, Processing, Error, Done };
using AudioProcessingStatus = ProviderAudioStatus;
// "up", "down".
enum class VoteType { Up, Down };

struct SongProvider {
    std::int32_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::string provider_id;
    ProviderType provider_type = ProviderType::Youtube;
    std::string provider_url;
    std::optional<std::string> image_url;
    std::optional<AudioFile> audio_file;
    ProviderAudioStatus audio_file_status = ProviderAudioStatus::Idle;
    std::string created_at;
    std::string updated_at;
    bool claimed = false;
    std::optional<UserInfo> user_info;
    // Absent (null) and empty are different values.
    std::optional<std::vector<Artwork>> artworks;
};

struct SongProviderVote {
    std::int32_t id = 0;
    std::int32_t user_id = 0;
    std::int32_t song_provider_id = 0;
    VoteType vote_type = VoteType::Up;
    std::string voter_gravatar;
    std::string created_at;
    std::string updated_at;
};

const json::Enum<ProviderType>& json_description(const ProviderType*);
const json::Enum<ProviderAudioStatus>& json_description(const ProviderAudioStatus*);
const json::Enum<VoteType>& json_description(const VoteType*);
const json::Record<SongProvider>& json_description(const SongProvider*);
const json::Record<SongProviderVote>& json_description(const SongProviderVote*);

// A vote type by its text form; throws json::Error with the unknown-variant
// message ("unknown variant `x`, expected `up` or `down`").
VoteType vote_type_from_name(std::string_view name);
std::string_view vote_type_name(VoteType vote_type);

// One song provider as a compact JSON object.
std::string serialize_song_provider(const SongProvider& song_provider);

}  // namespace crate_networking
