#include "lib/crate_networking/content/song_provider.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Enum<ProviderType>& json_description(const ProviderType*) {
    static const json::Enum<ProviderType> e("ProviderType", {
        {ProviderType::Youtube, {"youtube"}},
        {ProviderType::Spotify, {"spotify"}},
        {ProviderType::Apple, {"apple"}},
    });
    return e;
}

const json::Enum<ProviderAudioStatus>& json_description(const ProviderAudioStatus*) {
    static const json::Enum<ProviderAudioStatus> e("ProviderAudioStatus", {
        {ProviderAudioStatus::Idle, {"idle"}},
        {ProviderAudioStatus::Processing, {"processing"}},
        {ProviderAudioStatus::Error, {"error"}},
        {ProviderAudioStatus::Done, {"done"}},
    });
    return e;
}

const json::Enum<VoteType>& json_description(const VoteType*) {
    static const json::Enum<VoteType> e("VoteType", {
        {VoteType::Up, {"up"}},
        {VoteType::Down, {"down"}},
    });
    return e;
}

const json::Record<SongProvider>& json_description(const SongProvider*) {
    static const json::Record<SongProvider> r("SongProvider", {
        json::field("id", &SongProvider::id),
        json::field("name", &SongProvider::name),
        json::field("description", &SongProvider::description),
        json::field("provider_id", &SongProvider::provider_id),
        json::field("provider_type", &SongProvider::provider_type),
        json::field("provider_url", &SongProvider::provider_url),
        json::field("image_url", &SongProvider::image_url),
        json::field("audio_file", &SongProvider::audio_file),
        json::field("audio_file_status", &SongProvider::audio_file_status),
        json::field("created_at", &SongProvider::created_at),
        json::field("updated_at", &SongProvider::updated_at),
        json::field("claimed", &SongProvider::claimed),
        json::field("user_info", &SongProvider::user_info),
        json::field("artworks", &SongProvider::artworks),
    });
    return r;
}

const json::Record<SongProviderVote>& json_description(const SongProviderVote*) {
    static const json::Record<SongProviderVote> r("SongProviderVote", {
        json::field("id", &SongProviderVote::id),
        json::field("user_id", &SongProviderVote::user_id),
        json::field("song_provider_id", &SongProviderVote::song_provider_id),
        json::field("vote_type", &SongProviderVote::vote_type),
        json::field("voter_gravatar", &SongProviderVote::voter_gravatar),
        json::field("created_at", &SongProviderVote::created_at),
        json::field("updated_at", &SongProviderVote::updated_at),
    });
    return r;
}

VoteType vote_type_from_name(std::string_view name) { return json::description<VoteType>().from_name(name); }

std::string_view vote_type_name(VoteType vote_type) { return json::description<VoteType>().name_of(vote_type); }

std::string serialize_song_provider(const SongProvider& song_provider) {
    return json::write(json::kind<SongProvider>(), song_provider);
}

}  // namespace crate_networking
