#pragma once
// The account record `User` (defined with the audio files it nests with) and
// its stored form: the value tree that the password login keeps in the main
// store as the `user` of its login response.

#include "lib/crate_networking/content/audio_file.hpp"

#include "platform/json/value.hpp"

#include <optional>

namespace crate_networking {

// null for no user; otherwise the user's object with every member in
// declaration order, down through its favourite audio files, their karaoke
// and result files and the users of those. Floats that are not finite are null.
json::Value user_value(const std::optional<User>& user);

}  // namespace crate_networking
