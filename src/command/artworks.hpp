#pragma once
// The local gallery: an ordered list of artworks in ".artworks.pictova.dat"
// (keys "artworks" and "updated_at"), newest first when built by inserts.
//
// Every read-change-write of the list (the commands and the generation's
// insert) runs under one process-wide lock, so no update is lost. A stored
// record that cannot be read is kept on disk as it was, left out of answers
// and logged; it never empties the gallery.

#include "platform/json/value.hpp"
#include "platform/shell/app.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::command {

struct LocalArtwork {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> prompt;
    std::string artwork_kind;
    std::optional<std::int64_t> artworkable_id;
    std::optional<std::string> artworkable_type;
    std::optional<std::string> image_url;
    std::optional<json::Value> user_info;
    std::optional<std::string> created;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

struct LocalArtworks {
    std::optional<std::string> updated_at;
    std::vector<LocalArtwork> artworks;
};

// One record, or an array of them, read from JSON; throws json::Error with the reader's message.
LocalArtwork read_local_artwork(std::string_view json);
std::vector<LocalArtwork> read_local_artworks(std::string_view json);
std::string write_local_artwork(const LocalArtwork& artwork);
std::string write_local_artworks(const LocalArtworks& artworks);

// The current UTC time as "2024-05-01T09:30:00.123+00:00" (a fraction of 3, 6
// or 9 digits, none on a whole second).
std::string store_time_text();
std::string store_time_text(std::int64_t unix_nanos);

LocalArtworks open_artworks_store(const shell::AppHandle& app);
// Replaces the stored list (unreadable stored records stay after it);
// nullopt or the error text.
std::optional<std::string> write_artworks(const shell::AppHandle& app, const std::vector<LocalArtwork>& list);
// Reads the list, lets `change` edit it and writes it back, all under the
// gallery's lock; unreadable stored records keep their places.
std::optional<std::string> change_artworks(const shell::AppHandle& app,
                                           const std::function<void(std::vector<LocalArtwork>&)>& change);

}  // namespace app_lib::command
