#pragma once
// Errors of the harmony package: a kind, the English display text, a debug
// text and an optional cause.

#include "platform/base/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velto_openai_harmony {

class HarmonyError : public base::Error {
public:
    HarmonyError(std::string kind, std::string display, std::string debug,
                 std::shared_ptr<const HarmonyError> cause = nullptr)
        : base::Error(display), kind_(std::move(kind)), debug_(std::move(debug)), cause_(std::move(cause)) {}
    const std::string& kind() const { return kind_; }
    const std::string& debug() const { return debug_; }
    const HarmonyError* cause() const { return cause_.get(); }
    // The display text and every cause's, joined by ": ".
    std::string chain() const;

private:
    std::string kind_;
    std::string debug_;
    std::shared_ptr<const HarmonyError> cause_;
};

// A rank that neither vocabulary knows.
class UnknownTokenError : public HarmonyError {
public:
    explicit UnknownTokenError(std::uint32_t token);
    std::uint32_t token() const { return token_; }

private:
    std::uint32_t token_;
};

// Shown as "Could not decode tokens: " and its message.
class DecodeError : public HarmonyError {
public:
    explicit DecodeError(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

}  // namespace velto_openai_harmony
