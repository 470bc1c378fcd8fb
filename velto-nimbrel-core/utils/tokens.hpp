#pragma once
// The Hugging Face access token a load sends, from where the loader says.

#include <optional>
#include <string>
#include <variant>

namespace velto_nimbrel_core::utils {

struct TokenSource {
    struct Literal {
        std::string value;
    };
    struct EnvironmentVariable {
        std::string name;
    };
    struct File {
        std::string path;
    };
    // HF_TOKEN, then HF_HUB_TOKEN, then <hf home>/token.
    struct HubDefault {};
    struct NoToken {};
    std::variant<Literal, EnvironmentVariable, File, HubDefault, NoToken> value = HubDefault{};
};

// The token with surrounding Unicode white space removed (possibly empty),
// or nothing when the source holds none. Fails only when HubDefault needs
// the home folder and there is none.
std::optional<std::string> resolve_hf_token(const TokenSource& source);

// The token as the hub client takes it: an empty token is anonymous access.
std::optional<std::string> hub_client_token(const std::optional<std::string>& token);

// Leading and trailing Unicode White_Space removed.
std::string trim_unicode_space(std::string_view text);

}  // namespace velto_nimbrel_core::utils
