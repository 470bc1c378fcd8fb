#pragma once
// How a server connection exchanges JSON-RPC messages with its server.
// Every call blocks; a request may carry a deadline, after which it stops
// waiting (DeadlinePassed) and a late reply is dropped.

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velto_nimbrel_mcp {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class DeadlinePassed : public base::Error {
public:
    DeadlinePassed() : base::Error("deadline passed") {}
};

// Operations in this order: send_request, ping, close, send_notification.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // The reply's "result" (check_rpc_response).
    virtual json::Value send_request(const std::string& method, json::Value params, Deadline deadline = {}) = 0;
    virtual void ping() = 0;
    virtual void close() = 0;
    // Sends "notifications/initialized".
    virtual void send_notification() = 0;
};

// Hands each reply that a reader takes from the wire to the request waiting
// under its id; everything else is dropped. Once the stream ends, every
// waiter, present and future, fails with the end's message.
class ReplyRouter {
public:
    // Registers `id` before its request is sent; throws when the stream has ended.
    void expect(std::uint64_t id);
    // The reply for `id`; throws DeadlinePassed or the end's message.
    json::Value wait(std::uint64_t id, Deadline deadline);
    void forget(std::uint64_t id);
    void deliver(json::Value message);
    void end(const std::string& message);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::unordered_map<std::uint64_t, std::optional<json::Value>> waiting_;
    std::optional<std::string> ended_;
};

// The cap on one line, message or reply body that a server may send.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

}  // namespace velto_nimbrel_mcp
