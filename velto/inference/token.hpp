#pragma once
// The access token every local model build hands to the hub client.

#include <string>

namespace velto::inference::token {

// The build's access token as a literal token source (logged as chosen,
// never shown). Empty when the build carries none.
std::string select_hf_token(const std::string& build_token);

}  // namespace velto::inference::token
