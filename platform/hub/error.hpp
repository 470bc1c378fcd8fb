#pragma once
// Failures of the hub client. A failed HTTP answer's message holds
// "status code " and the decimal status; when every retry failed, the message
// is "Too many retries: " followed by the last attempt's message.

#include "platform/base/error.hpp"

#include <optional>
#include <string>

namespace hub {

class Error : public base::Error {
public:
    explicit Error(std::string message, std::optional<int> status = std::nullopt, bool retryable = false)
        : base::Error(std::move(message)), status_(status), retryable_(retryable) {}

    // The HTTP status of the answer that failed, when one did.
    std::optional<int> status() const { return status_; }
    // Whether trying again may help (network failures, 5xx answers, cut-off
    // or corrupted downloads).
    bool retryable() const { return retryable_; }

private:
    std::optional<int> status_;
    bool retryable_;
};

}  // namespace hub
