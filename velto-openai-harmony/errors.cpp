#include "velto-openai-harmony/errors.hpp"

namespace velto_openai_harmony {

std::string HarmonyError::chain() const {
    std::string out = what();
    for (const HarmonyError* c = cause(); c != nullptr; c = c->cause()) out += std::string(": ") + c->what();
    return out;
}

UnknownTokenError::UnknownTokenError(std::uint32_t token)
    : HarmonyError("UnknownTokenError", "Invalid token for decoding: " + std::to_string(token),
                   "UnknownTokenError { token: " + std::to_string(token) + " }"),
      token_(token) {}

DecodeError::DecodeError(std::string message)
    : HarmonyError("DecodeError", "Could not decode tokens: " + message, "DecodeError { message: \"" + message + "\" }"),
      message_(std::move(message)) {}

}  // namespace velto_openai_harmony
