#pragma once
// The answers of creating and of deleting an account.

#include "lib/crate_networking/content/audio_file.hpp"
#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace crate_networking {

struct RegisterResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<User> user;
};

struct DeleteAccountResponse {
    std::int32_t code = 0;
    std::string message;
};

const json::Record<RegisterResponse>& json_description(const RegisterResponse*);
const json::Record<DeleteAccountResponse>& json_description(const DeleteAccountResponse*);

}  // namespace crate_networking
