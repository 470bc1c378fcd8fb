#pragma once
// Artworks: the images the backend lists for a song provider (`Artwork`), and
// the entries of the local gallery as the front end hands them to the
// local-artwork commands (`LocalArtwork`, read from a parsed argument value).

#include "lib/crate_networking/content/user_info.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include "platform/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crate_networking {

// "youtube_video_image" or "cover_art".
enum class ArtworkKind { YoutubeVideoImage, CoverArt };

struct Artwork {
    std::int32_t id = 0;
    std::string prompt;
    ArtworkKind artwork_kind = ArtworkKind::YoutubeVideoImage;
    std::string image_url;
    std::optional<UserInfo> user_info;
    std::string created;
};

struct LocalArtwork {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> prompt;
    // Any text, not only an ArtworkKind name.
    std::string artwork_kind;
    std::optional<std::int64_t> artworkable_id;
    std::optional<std::string> artworkable_type;
    std::optional<std::string> image_url;
    // Any JSON value, kept as received.
    std::optional<json::Value> user_info;
    std::optional<std::string> created;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

const json::Enum<ArtworkKind>& json_description(const ArtworkKind*);
const json::Record<Artwork>& json_description(const Artwork*);
const json::Record<LocalArtwork>& json_description(const LocalArtwork*);

// The field number of a local artwork's key (0 to 10, declaration order), or
// 11 for any other key. Shared with the artworks store's reader.
int match_local_artwork_key(std::string_view key);

// One local artwork from a command's parsed argument value (`artwork` of
// upsert_local_artwork); throws json::Error without a position.
LocalArtwork deserialize_local_artwork(const json::Value& value);
// The `artworks` argument of save_local_artworks: a JSON array of them.
std::vector<LocalArtwork> deserialize_local_artworks(const json::Value& value);

}  // namespace crate_networking
