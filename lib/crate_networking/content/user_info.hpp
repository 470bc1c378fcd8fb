#pragma once
// The short author card that the backend attaches to audio files, karaoke
// files, artworks and song providers. Wherever it stands it is optional;
// inside it every field is required.

#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <string>

namespace crate_networking {

struct UserInfo {
    std::int32_t id = 0;
    std::string username;
    std::string name;
    std::string gravatar_url;

    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

const json::Record<UserInfo>& json_description(const UserInfo*);

}  // namespace crate_networking
