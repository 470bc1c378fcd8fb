#pragma once
// The onboarding endpoints of the backend (log target
// crate_networking::onboarding); each answers an OnboardingResponse. See
// network/backend_request.hpp.

#include "lib/crate_networking/network/backend_request.hpp"

#include <string_view>

namespace crate_networking::onboarding {

// POST api/v1/onboarding/check-confirmed-email {"email"}.
network::BackendRequest check_confirmed_email(std::string_view email);
// POST api/v1/onboarding/create-password {"email","password"}: the account
// is named by its e-mail address.
network::BackendRequest create_password(std::string_view email, std::string_view password);
// POST api/v1/onboarding/create-username {"username"}, with the bearer token.
network::BackendRequest create_username(std::string_view access_token, std::string_view username);

}  // namespace crate_networking::onboarding
