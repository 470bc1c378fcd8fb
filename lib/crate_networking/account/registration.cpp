#include "lib/crate_networking/account/registration.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<RegisterResponse>& json_description(const RegisterResponse*) {
    static const json::Record<RegisterResponse> r("RegisterResponse", {
        json::field("code", &RegisterResponse::code),
        json::field("message", &RegisterResponse::message),
        json::field("user", &RegisterResponse::user),
    });
    return r;
}

const json::Record<DeleteAccountResponse>& json_description(const DeleteAccountResponse*) {
    static const json::Record<DeleteAccountResponse> r("DeleteAccountResponse", {
        json::field("code", &DeleteAccountResponse::code),
        json::field("message", &DeleteAccountResponse::message),
    });
    return r;
}

}  // namespace crate_networking
