#include "lib/crate_networking/content/artwork.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace crate_networking {

const json::Enum<ArtworkKind>& json_description(const ArtworkKind*) {
    static const json::Enum<ArtworkKind> e("ArtworkKind", {
        {ArtworkKind::YoutubeVideoImage, {"youtube_video_image"}},
        {ArtworkKind::CoverArt, {"cover_art"}},
    });
    return e;
}

const json::Record<Artwork>& json_description(const Artwork*) {
    static const json::Record<Artwork> r("Artwork", {
        json::field("id", &Artwork::id),
        json::field("prompt", &Artwork::prompt),
        json::field("artwork_kind", &Artwork::artwork_kind),
        json::field("image_url", &Artwork::image_url),
        json::field("user_info", &Artwork::user_info),
        json::field("created", &Artwork::created),
    });
    return r;
}

namespace {
constexpr std::array<std::string_view, 11> kLocalArtworkKeys = {
    "id",        "user_id",   "prompt",  "artwork_kind", "artworkable_id", "artworkable_type",
    "image_url", "user_info", "created", "created_at",   "updated_at",
};
}  // namespace

const json::Record<LocalArtwork>& json_description(const LocalArtwork*) {
    static const json::Record<LocalArtwork> r("LocalArtwork", {
        json::field(std::string(kLocalArtworkKeys[0]), &LocalArtwork::id),
        json::field(std::string(kLocalArtworkKeys[1]), &LocalArtwork::user_id),
        json::field(std::string(kLocalArtworkKeys[2]), &LocalArtwork::prompt),
        json::field(std::string(kLocalArtworkKeys[3]), &LocalArtwork::artwork_kind),
        json::field(std::string(kLocalArtworkKeys[4]), &LocalArtwork::artworkable_id),
        json::field(std::string(kLocalArtworkKeys[5]), &LocalArtwork::artworkable_type),
        json::field(std::string(kLocalArtworkKeys[6]), &LocalArtwork::image_url),
        json::field(std::string(kLocalArtworkKeys[7]), &LocalArtwork::user_info),
        json::field(std::string(kLocalArtworkKeys[8]), &LocalArtwork::created),
        json::field(std::string(kLocalArtworkKeys[9]), &LocalArtwork::created_at),
        json::field(std::string(kLocalArtworkKeys[10]), &LocalArtwork::updated_at),
    });
    return r;
}

int match_local_artwork_key(std::string_view key) {
    for (std::size_t i = 0; i < kLocalArtworkKeys.size(); ++i)
        if (kLocalArtworkKeys[i] == key) return static_cast<int>(i);
    return static_cast<int>(kLocalArtworkKeys.size());
}

LocalArtwork deserialize_local_artwork(const json::Value& value) { return json::from_value<LocalArtwork>(value); }

std::vector<LocalArtwork> deserialize_local_artworks(const json::Value& value) {
    return json::from_value<std::vector<LocalArtwork>>(value);
}

}  // namespace crate_networking
